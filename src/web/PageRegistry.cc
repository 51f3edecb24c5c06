#include "web/PageRegistry.h"

namespace kelvane {

void PageRegistry::registerSection(const std::string& marker, Producer producer) {
  MutexLock lock(mutex_);
  auto sections = std::make_shared<Sections>(*sections_);
  bool known = false;
  for (auto& entry : *sections) {
    if (entry.first.text() == marker) {
      entry.second = std::move(producer);
      known = true;
      break;
    }
  }
  if (!known) sections->emplace_back(marker, std::move(producer));
  sections_ = std::move(sections);
}

void PageRegistry::registerConfigurationError(Producer producer) {
  MutexLock lock(mutex_);
  configurationError_ = std::move(producer);
}

void PageRegistry::registerAboutPage(Producer producer) {
  MutexLock lock(mutex_);
  aboutPage_ = std::move(producer);
}

std::shared_ptr<const PageRegistry::Sections> PageRegistry::sections() const {
  MutexLock lock(mutex_);
  return sections_;
}

PageRegistry::Producer PageRegistry::configurationError() const {
  MutexLock lock(mutex_);
  return configurationError_;
}

PageRegistry::Producer PageRegistry::aboutPage() const {
  MutexLock lock(mutex_);
  return aboutPage_;
}

}  // namespace kelvane
