// BurnOptions: how a client wants its discs burnt, as the "set..." commands
// leave them on its connection and every burn job of the connection reads
// them. Plain values, owned by the connection and used on its thread.
#pragma once

#include <optional>
#include <string>

namespace kelvane {

struct BurnOptions {
  /// Medium option values.
  static constexpr int kMediumCD = 0;
  static constexpr int kMediumDVDplusRW = 2;
  static constexpr int kMediumDVDplusR = 3;

  int protocolVersion = 1;
  bool blankTOC = false;
  std::optional<std::string> bootImage;
  bool burnOffline = false;
  bool closeCD = true;
  int copies = 1;
  bool DAO = false;
  bool DVDVideo = false;
  bool format = false;
  bool HFS = false;
  bool hideContents = false;
  bool joliet = true;
  bool laserOff = false;
  int medium = kMediumCD;
  bool overburn = false;
  bool rockRidge = true;
  int speed = 4;
  bool verify = false;
  std::optional<std::string> volumeID;
  bool warnIfNotEmpty = false;
  // The level the client's next jobs wait at; unset: the account's default.
  std::optional<int> priority;
};

}  // namespace kelvane
