// Job notifications of the protocol handler: the mail to the submitter when
// a burn, copy or blank job of theirs ends.
#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "client/Accounts.h"
#include "client/JobNotifier.h"
#include "server/Server.h"
#include "store/Session.h"

namespace kelvane {

std::string Server::accountAddress() const {
  if (!isLoggedIn()) return "";
  try {
    std::string address = accounts_.getByID(user_).eMail;
    return JobNotifier::usableAddress(address) ? address : "";
  } catch (const Exception& e) {
    Log::get().log(1, "notification: " + e.message());
    return "";
  }
}

bool Server::notifiesJobEnd() const {
  return isLoggedIn() && notify_.value_or(config_.notifyOnJobEnd);
}

void Server::withJobNotice(const char* command, const std::function<void()>& job) {
  JobNotifier::Job notice;
  notice.command = command;
  // Only a session burn is about the open session; copies and blanks are not.
  if (notice.command == "burnSession" && session_) notice.session = session_->name();
  notice.started = time(nullptr);
  auto mail = [&](bool succeeded, const std::string& result) {
    if (!notifiesJobEnd()) return;
    const std::string address = accountAddress();
    if (address.empty()) return;
    notice.user = user_;
    notice.succeeded = succeeded;
    notice.result = result;
    notice.ended = time(nullptr);
    if (JobNotifier::send(address, JobNotifier::subject(notice), JobNotifier::body(notice)))
      Log::get().info("job notification sent to " + address);
  };
  try {
    job();
  } catch (const Exception& e) {
    mail(false, e.message());
    throw;
  }
  mail(true, "cdrecord success");
}

}  // namespace kelvane
