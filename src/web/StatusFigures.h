// StatusFigures: one moment of the live state as values, the one model that
// every status document renders (the status page's sections, "/status.json",
// "/metrics"): drives, connections, sessions, store, statistics, recent
// jobs, the writer queue with its estimates, or the configuration error
// that stands. collect() is the one place that reads the state: each drive
// table entry with its holder under the table's mutex, the statistics under
// theirs, the queue under the queue's. Built from memory on the thread that
// serves the request.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/WriterHealth.h"
#include "web/FigureSamples.h"
#include "web/JobStatistics.h"

namespace kelvane {

class Config;
class DriveStatusTable;
class WriteRates;

/// The store's counters.
struct StoreView {
  int sessionsTotal = 0;
  int openSessions = 0;
  int slots = 0;
  int64_t sizeInKBytes = 0;
  int64_t maxSizeInKBytes = 0;
};

/// Where the figures are read from. Set once at start-up, before the first
/// document is served; a null table or an empty function means there is
/// nothing of that kind.
struct StatusSources {
  DriveStatusTable* writerTable = nullptr;
  DriveStatusTable* readerTable = nullptr;
  std::function<int()> openConnections;
  /// The store's counters; nullopt while there is no store.
  std::function<std::optional<StoreView>()> store;
  /// The connections waiting for a writer, in order; empty before the
  /// engine's start.
  std::function<std::vector<int>()> writerQueue;
  /// A writer's counters and out-of-service mark; empty: none are kept.
  std::function<WriterHealthReading(int writer)> writerHealth;
  /// The connections holding or waiting for a session place, in order;
  /// empty while there is no store.
  std::function<std::vector<int>()> sessionQueue;
  /// Starts the writing engine after a re-check has passed (creates the store).
  std::function<void()> startEngine;
};

/// A writer or reader.
struct DriveFigures {
  int number = 0;  // from 1
  std::string type;
  int state = 0;
  int percent = 0;
  int fifo = 100;              // writers: buffer fill in percent
  time_t deadline = 0;         // reserved: end of the reservation; else 0
  long secondsLeft = 0;        // reserved: max(0, deadline - now)
  int connection = 0;          // the holding connection's number; 0 for none
  std::string owner;           // its client user "@" peer; empty when none or hidden
  std::string medium;          // writers: the medium of the holder's job; empty when free
  double rate = 0;             // writers: percent per second; 0 not known
  double freeInSeconds = 0;    // writers: estimated time until it is free
  WriterHealthReading health;  // writers: counters since the start and in total
};

/// A connection waiting for a writer.
struct WaitingFigures {
  int rank = 0;  // 1 is next, as the client is told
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
  std::string spoolSizingNotice;  // the check's advice on a spool too small for the writers
  JobStatistics::Totals statistics;
  std::vector<JobRow> recent;                       // newest first; users emptied unless shown
  std::vector<JobStatistics::DayCount> jobsPerDay;  // oldest first
  std::vector<FigureSamples::Sample> samples;       // the last hours, oldest first
  std::vector<WaitingFigures> queue;
  /// Who waits for a place among the sessions (rank and connection only:
  /// a place frees when a session ends, which nothing foretells).
  std::vector<WaitingFigures> sessionQueue;
  double typicalRate = 0;  // percent per second of recent writes; 0 not known
  double jobSeconds = 0;   // what one whole job is taken to need

  /// The live state, read once. REQUIRES: the configuration's reload lock
  /// held shared, or no re-check able to run (no configuration error).
  static StatusFigures collect(const Config& config, const StatusSources& sources, WriteRates& rates,
                               const JobStatistics& statistics);

  /// The message of a configuration-error fragment of the status page.
  static std::string errorMessage(const std::string& fragment);
  /// The drive state's name in the documents ("free", "creatingImage" ...).
  static const char* stateName(int state);
};

}  // namespace kelvane
