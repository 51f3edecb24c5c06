// StatusFigures: one moment of the live state as values, for the
// machine-readable documents and the queue section of the status page:
// drives, connections, sessions, store, statistics, recent jobs, the writer
// queue with its estimates, or the configuration error that stands. Built
// from memory on the thread that serves the request, reading the drive
// tables and counters without locks, as the status page does.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "web/JobStatistics.h"
#include "web/Status.h"

namespace kelvane {

class WriteRates;

class Config;

/// A writer or reader.
struct DriveFigures {
  int number = 0;  // from 1
  std::string type;
  int state = 0;
  int percent = 0;
  int fifo = 100;         // writers: buffer fill in percent
  time_t deadline = 0;    // reserved: end of the reservation; else 0
  long secondsLeft = 0;   // reserved: max(0, deadline - now)
  int connection = 0;     // the holding connection's number; 0 for none
  std::string owner;      // its client user "@" peer; empty when none or hidden
  std::string medium;     // writers: the medium of the holder's job; empty when free
  double rate = 0;        // writers: percent per second; 0 not known
  double freeInSeconds = 0;  // writers: estimated time until it is free
};

/// A connection waiting for a writer.
struct WaitingFigures {
  int rank = 0;        // 1 is next, as the client is told
  int connection = 0;
  double waitSeconds = 0;
  time_t estimatedStart = 0;
};

struct StatusFigures {
  time_t now = 0;
  bool showUsers = true;
  /// The configuration-error fragment of the status page; while it stands
  /// nothing else is collected, as the page then shows nothing else.
  std::optional<std::string> configurationError;
  std::vector<DriveFigures> writers;
  std::vector<DriveFigures> readers;  // empty unless copySupport is on
  int openConnections = 0;
  int maxOpenConnections = 0;
  std::optional<StoreView> store;  // nullopt while there is no store
  int slots = 0;
  int maxMBytesPerSession = 0;
  JobStatistics::Totals statistics;
  std::vector<JobRow> recent;  // newest first; users emptied unless shown
  std::vector<WaitingFigures> queue;
  double typicalRate = 0;  // percent per second of recent writes; 0 not known
  double jobSeconds = 0;   // what one whole job is taken to need

  /// The live state. Asks the status page's configuration-error check
  /// first (which re-checks a standing error), then reads the rest.
  static StatusFigures collect(const Config& config, Status& status, WriteRates& rates,
                               const JobStatistics& statistics);
  /// The live state without the configuration-error check, for a page that
  /// has made that check already (and may hold the configuration's reload
  /// lock, which a re-check would need for itself).
  static StatusFigures collectState(const Config& config, const Status::Sources& sources,
                                    WriteRates& rates, const JobStatistics& statistics);

  /// The message of a configuration-error fragment of the status page.
  static std::string errorMessage(const std::string& fragment);
  /// The drive state's name in the documents ("free", "creatingImage" ...).
  static const char* stateName(int state);
  /// The rows of the status page's writer queue table.
  static std::string queueSection(const StatusFigures& figures);
};

}  // namespace kelvane
