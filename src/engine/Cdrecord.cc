#include "engine/Cdrecord.h"

#include "base/Format.h"

namespace kelvane {
namespace {

void addWords(std::vector<std::string>* args, const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(" \t", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) args->push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string devArg(const std::string& device) { return "dev=" + device; }

/// The options shared by writing and copying, after the extra words.
void addWriteModeArgs(std::vector<std::string>* args, const CdrecordSettings& settings,
                      const CdrecordWriteOptions& options) {
  if (settings.burnProof) args->push_back("driveropts=burnproof");
  if (options.simulate || !settings.laser) args->push_back("-dummy");
  if (settings.gracetime) args->push_back(strprintf("gracetime=%d", *settings.gracetime));
  if (!options.closeCD) args->push_back("-multi");
  args->push_back(strprintf("speed=%d", options.speed));
  args->push_back("-v");
}

}  // namespace

Cdrecord::Cdrecord(std::string program, DiscInfo* disc)
    : Process(std::move(program)), parser_(disc, [this] { terminate(); }) {}

std::optional<std::string> Cdrecord::readLine(int timeoutSeconds) {
  std::optional<std::string> line = Process::readLine(timeoutSeconds);
  if (line) parser_.parseLine(*line);
  return line;
}

std::vector<std::string> Cdrecord::writeArgs(const CdrecordSettings& settings,
                                             const CdrecordWriteOptions& options) {
  std::vector<std::string> args{devArg(options.device)};
  addWords(&args, settings.cdrecordArgs);
  if (options.overburn) addWords(&args, settings.overburnSupportArgs);
  addWriteModeArgs(&args, settings, options);
  if (options.dataSession) {
    if (settings.imageOnTheFly) {
      args.push_back(strprintf("tsize=%ds", options.imageExtents));
      args.push_back("-waiti");
      // Very small images are padded to the shortest track a drive writes.
      if (options.imageExtents < 512)
        args.push_back(strprintf("padsize=%ds", 512 - options.imageExtents));
      args.push_back("-data");
      args.push_back("-");
    } else {
      args.push_back("-data");
      args.push_back(options.imageFile);
    }
  } else {
    if (!options.tracks.empty() && options.tracks[0].find(".wav") != std::string::npos) {
      args.push_back("-pad");
      if (options.dao) args.push_back("-dao");
    } else {
      args.push_back("-data");
    }
    args.insert(args.end(), options.tracks.begin(), options.tracks.end());
  }
  return args;
}

std::vector<std::string> Cdrecord::copyArgs(const CdrecordSettings& settings,
                                            const CdrecordWriteOptions& options,
                                            const std::string& readerRawDevice) {
  std::vector<std::string> args{devArg(options.device)};
  addWords(&args, settings.cdrecordArgs);
  addWriteModeArgs(&args, settings, options);
  args.push_back("-isosize");
  args.push_back(readerRawDevice);
  return args;
}

std::vector<std::string> Cdrecord::blankArgs(const CdrecordSettings& settings,
                                             const std::string& device, const std::string& mode,
                                             int speed) {
  std::vector<std::string> args{devArg(device), "blank=" + mode};
  if (settings.gracetime) args.push_back(strprintf("gracetime=%d", *settings.gracetime));
  args.push_back(strprintf("speed=%d", speed));
  args.push_back("-v");
  return args;
}

std::vector<std::string> Cdrecord::ejectArgs(const std::string& device) {
  return {devArg(device), "-eject"};
}

std::vector<std::string> Cdrecord::loadArgs(const std::string& device) {
  return {devArg(device), "-load"};
}

std::vector<std::string> Cdrecord::tocArgs(const std::string& device) {
  return {devArg(device), "-toc"};
}

std::vector<std::string> Cdrecord::atipArgs(const std::string& device) {
  return {devArg(device), "-atip"};
}

std::vector<std::string> Cdrecord::msinfoArgs(const std::string& device) {
  return {devArg(device), "-msinfo"};
}

std::vector<std::string> Cdrecord::inqArgs(const std::string& device, bool trace) {
  if (trace) return {devArg(device), "-inq", "-V"};
  return {devArg(device), "-inq"};
}

std::vector<std::string> Cdrecord::scanbusArgs() { return {"-scanbus"}; }
std::vector<std::string> Cdrecord::versionArgs() { return {"-version"}; }
std::vector<std::string> Cdrecord::helpArgs() { return {"-help"}; }

}  // namespace kelvane
