// SampleFigures: a filled-in StatusFigures for the tests of the documents
// built from it: a writer at work with an awkward type text, a reserved one,
// a reader, the store, statistics, two recent jobs and two waiting clients.
#pragma once

#include "web/StatusFigures.h"

namespace kelvane::testing {

inline StatusFigures sampleFigures() {
  StatusFigures f;
  f.now = 1766275200;
  f.showUsers = true;
  DriveFigures writing;
  writing.number = 1;
  writing.type = "SIM \"CD-R\" \\ 52x\n\xF6";  // quote, backslash, line end, Latin-1
  writing.state = 4;
  writing.percent = 42;
  writing.fifo = 97;
  writing.connection = 3;
  writing.owner = "alice@10.0.0.7";
  writing.medium = "BD-R";
  writing.rate = 1.25;
  writing.freeInSeconds = 46.4;
  DriveFigures reserved;
  reserved.number = 2;
  reserved.type = "SIM CD-RW";
  reserved.state = 1;
  reserved.deadline = f.now + 90;
  reserved.secondsLeft = 90;
  reserved.connection = 4;
  reserved.freeInSeconds = 600;
  f.writers = {writing, reserved};
  DriveFigures reader;
  reader.number = 1;
  reader.type = "SIM CD-ROM";
  f.readers = {reader};
  f.openConnections = 4;
  f.maxOpenConnections = 10;
  f.store = StoreView{3, 2, 5, 2048, 1600 * 1024};
  f.slots = 5;
  f.maxMBytesPerSession = 800;
  f.statistics = {1, 25, 700, 17500};
  f.recent = {{27, "20261221", "00:01:02", "alice@10.0.0.7", "S", 716800, "OK"},
              {26, "20261220", "23:50:00", "bob", "C", 0, "write_error"}};
  f.queue = {{1, 5, 46.4, f.now + 46}, {2, 6, 646.4, f.now + 646}};
  f.typicalRate = 1.25;
  f.jobSeconds = 80;
  return f;
}

}  // namespace kelvane::testing
