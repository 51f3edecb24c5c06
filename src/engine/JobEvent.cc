/*
 * Turns job events into the words of the client protocol. protocolText(JobEvent) visits the
 * variant with ProtocolText, which has one overload per kind of event and hands stages on to
 * protocolText(JobStage). Nothing is stored, so calls do not affect each other.
 */
#include "engine/JobEvent.h"

#include "base/Format.h"

namespace kelvane {

// Megabytes are converted, so 120 of 600 gives 20; the 100.0 keeps the division in floating point.
double JobProgress::fraction() const {
  if (form != Form::kTrackMegabytes) return percent;
  return totalMB > 0 ? 100.0 * writtenMB / totalMB : 100.0;
}

const char* protocolText(JobStage stage) {
  switch (stage) {
    case JobStage::kWriterReserved:
      return "writer reserved";
    case JobStage::kDiscDetected:
      return "CD detected";
    case JobStage::kBlankingTOC:
      return "blanking TOC";
    case JobStage::kMakingImage:
      return "making image";
    case JobStage::kImageReady:
      return "image ready";
    case JobStage::kCdrecordStarted:
      return "cdrecord started";
    case JobStage::kGrowisofsStarted:
      return "growisofs started";
    case JobStage::kDvdFormatStarted:
      return "dvd-format started";
    case JobStage::kFixating:
      return "fixating";
    case JobStage::kVerifying:
      return "verifying";
    case JobStage::kDiscClosed:
      return "CD was closed";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

namespace {

// std::visit needs an overload for each alternative, so a new JobEvent type without one does not
// compile.
struct ProtocolText {
  // Picks the JobStage overload as the exact match, so it does not recurse through JobEvent.
  std::string operator()(JobStage stage) const { return protocolText(stage); }
  std::string operator()(const JobProgress& p) const {
    switch (p.form) {
      case JobProgress::Form::kPercent:
        return strprintf("percentDone %f", p.percent);
      case JobProgress::Form::kWholePercent:
        // The cast drops the fraction: 42.9 becomes 42.
        return strprintf("percentDone %d", static_cast<int>(p.percent));
      case JobProgress::Form::kTrackMegabytes:
        return strprintf("Track 01: %d of %d", p.writtenMB, p.totalMB);
    }
    return "";
  }
  std::string operator()(const DiscCapacity& c) const {
    return strprintf("capacity %lld %lld %lld", c.totalKB, c.usedKB, c.freeKB);
  }
  std::string operator()(const QueueRank& r) const { return strprintf("rank %d", r.places); }
  std::string operator()(const JobText& t) const { return t.text; }
};

}  // namespace

std::string protocolText(const JobEvent& event) { return std::visit(ProtocolText{}, event); }

}  // namespace kelvane
