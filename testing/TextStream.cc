/*
 * Puts the whole text into a pipe before anything reads it, then lets an InputStream read from the
 * other end.
 */
#include "testing/TextStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvane::testing {

namespace {
UniqueFd pipeWith(const std::string& text) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // Nobody reads yet, so a write beyond the pipe's capacity would block for good.
  if (text.size() > 65536) throw std::runtime_error("text too long for a pipe");
  if (!text.empty() && write(writeEnd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("pipe write failed");
  // writeEnd closes on return, which is what gives the reader an end of stream after the text.
  return readEnd;
}
}  // namespace

TextStream::TextStream(const std::string& text, size_t bufferSize)
    : readEnd_(pipeWith(text)), in_(readEnd_.get(), bufferSize) {}

}  // namespace kelvane::testing
