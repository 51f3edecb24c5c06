/*
 * Feeds the body to the mail program in non-blocking pieces, then drains its output and judges by
 * both exit status and bytes taken.
 */
#include "process/SendMail.h"

#include <cerrno>

#include "base/Exception.h"
#include "base/Log.h"
#include "process/Process.h"

namespace kelvane {

bool sendMail(const std::string& address, const std::string& subject, const std::string& body) {
  constexpr int kWriteRounds = 60;  // one second each
  constexpr int kLineSeconds = 60;
  try {
    Process mail("mail");
    mail.addArg("-s");
    mail.addArg(subject);
    mail.addArg("--");
    mail.addArg(address);
    mail.start();
    size_t done = 0;
    for (int round = 0; done < body.size() && round < kWriteRounds; ++round) {
      ssize_t n = mail.writeRaw(body.data() + done, body.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The program stopped reading. Its exit status is still collected below, and the short
        // count makes the result false.
        break;
      } else {
        mail.waitReady(1000);
      }
    }
    // Without the end of input the program would go on waiting for text.
    mail.closeStdin();
    while (mail.readLine(kLineSeconds)) {
    }
    const int result = mail.getResult();
    if (result != 0) Log::get().log(1, "mail to " + address + " failed: result " + std::to_string(result));
    if (done < body.size())
      Log::get().log(1, "mail to " + address + ": the mail program took only part of the text");
    return result == 0 && done == body.size();
  } catch (const Exception& e) {
    // Process is already destroyed here, so a timed-out child has been killed.
    Log::get().log(1, "mail: " + e.message());
    return false;
  }
}

}  // namespace kelvane
