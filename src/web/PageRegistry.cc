/*
 * Stores the producers under one mutex and hands out copies, so a caller runs its copy without the
 * lock and a later registration does not disturb it. Registering again replaces the earlier
 * producer.
 */
#include "web/PageRegistry.h"

namespace kelvane {

void PageRegistry::registerStatusSections(SectionsProducer producer) {
  MutexLock lock(mutex_);
  statusSections_ = std::move(producer);
}

void PageRegistry::registerConfigurationError(Producer producer) {
  MutexLock lock(mutex_);
  configurationError_ = std::move(producer);
}

void PageRegistry::registerAboutPage(Producer producer) {
  MutexLock lock(mutex_);
  aboutPage_ = std::move(producer);
}

PageRegistry::SectionsProducer PageRegistry::statusSections() const {
  MutexLock lock(mutex_);
  return statusSections_;
}

PageRegistry::Producer PageRegistry::configurationError() const {
  MutexLock lock(mutex_);
  return configurationError_;
}

void PageRegistry::registerDocument(const std::string& path, Document document) {
  MutexLock lock(mutex_);
  documents_[path] = std::move(document);
}

PageRegistry::Document PageRegistry::document(const std::string& uri) const {
  MutexLock lock(mutex_);
  auto it = documents_.find(uri.substr(0, uri.find('?')));
  // An unknown path gives an empty std::function; the caller must test it first, since calling it
  // throws std::bad_function_call.
  return it == documents_.end() ? Document() : it->second;
}

PageRegistry::Producer PageRegistry::aboutPage() const {
  MutexLock lock(mutex_);
  return aboutPage_;
}

}  // namespace kelvane
