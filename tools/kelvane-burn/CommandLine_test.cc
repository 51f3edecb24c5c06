/*
 * Checks parseCommandLine, which turns an argument vector into Options or throws ClientError, so
 * no server or client process is needed. One test parses valid command lines and reads the
 * resulting fields, including those left at their defaults. The other walks a table of bad command
 * lines and compares the status and message of the error thrown. Vectors here start with the first
 * real argument, because parseCommandLine expects the program name to be gone already.
 */
#include "kelvane-burn/CommandLine.h"

#include <gtest/gtest.h>

#include "kelvane-burn/ExitStatus.h"

namespace kelvane::burn {
namespace {

TEST(CommandLineTest, ReadsOptionsInBothFormsAndAnywhere) {
  // "burner" is taken as the value of --host, so "burn" is the first free word and becomes the
  // command. After "--" nothing is an option any more, which is why "--odd-name" ends up in args.
  Options o = parseCommandLine({"--host", "burner", "burn", "--port=2000", "a", "--speed=8", "--volume-id",
                                "My Disc", "--no-joliet", "--", "--odd-name"});
  EXPECT_EQ("burner", o.host);
  EXPECT_EQ(2000, o.port);
  EXPECT_EQ(8, o.speed);
  EXPECT_EQ("My Disc", o.volumeId);
  EXPECT_FALSE(o.joliet);
  // Shows that --no-joliet leaves the neighbouring default alone.
  EXPECT_TRUE(o.rockRidge);
  EXPECT_EQ("burn", o.command);
  EXPECT_EQ((std::vector<std::string>{"a", "--odd-name"}), o.args);
  // Help needs no command, although an empty command line is refused in the next test.
  EXPECT_TRUE(parseCommandLine({"--help"}).help);
  // Every kind of the server's medium table, as it names it.
  for (const char* medium :
       {"CD-R", "DVD+RW", "DVD+R", "DVD-R", "DVD-RW", "DVD+R-DL", "BD-R", "BD-R-DL", "BD-RE"})
    EXPECT_EQ(medium, parseCommandLine({"--medium", medium, "burn", "a"}).medium);
  // An audio CD's text; a track's text may hold "=" itself.
  o = parseCommandLine({"audio", "--title", "Live", "--performer=Band", "--track-title", "2=A=B",
                        "--track-performer=12=Solo", "a.wav"});
  EXPECT_EQ("Live", o.albumTitle);
  EXPECT_EQ("Band", o.albumPerformer);
  // Only the first "=" separates number from text: "2=A=B" is track 2 with the text "A=B".
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{2, "A=B"}}), o.trackTitles);
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{12, "Solo"}}), o.trackPerformers);
}

TEST(CommandLineTest, RefusesWhatMakesNoSense) {
  struct Case {
    std::vector<std::string> argv;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"fly"}, "unknown command 'fly'"},
      {{"--colour", "sessions"}, "unknown option --colour"},
      {{"sessions", "--host"}, "--host needs a value"},
      {{"--speed", "fast", "copy"}, "--speed needs a number from 1 to 50, not 'fast'"},
      {{"--port=0", "copy"}, "--port needs a number from 1 to 65535, not '0'"},
      {{"--quiet=yes", "copy"}, "--quiet takes no value"},
      {{"--quiet", "--machine", "copy"}, "--quiet and --machine exclude each other"},
      {{"--medium", "CD-RW", "copy"},
       "--medium is one of CD-R, DVD+RW, DVD+R, DVD-R, DVD-RW, DVD+R-DL, BD-R, BD-R-DL, BD-RE, not 'CD-RW'"},
      {{"blank"}, "wrong number of arguments for blank"},
      {{"blank", "quick"}, "blank takes fast, all or session, not 'quick'"},
      {{"image", "a.iso", "b.iso"}, "wrong number of arguments for image"},
      {{"upload", "dir"}, "upload needs --session NAME"},
      {{"burn"}, "burn needs files or directories"},
      {{"--session", "s", "upload", "dir"}, "a session kept on the server needs a login"},
      {{"--session", "s", "burn"}, "a session kept on the server needs a login"},
      {{"save-project", "p", "video", "x"}, "a project is data, audio or image, not 'video'"},
      {{"--track-title", "x=Song", "audio", "a.wav"}, "--track-title takes N=TEXT with a track number N"},
      {{"--track-title", "0=Song", "audio", "a.wav"}, "--track-title takes N=TEXT with a track number N"},
      {{"--track-performer", "100=Me", "audio", "a.wav"}, "--track-performer takes N=TEXT"},
      {{"--track-title", "Song", "audio", "a.wav"}, "--track-title takes N=TEXT"},
      {{"--title", "Live", "burn", "dir"}, "--title, --performer and the --track- options are for audio CDs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      parseCommandLine(c.argv);
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(ExitStatus::kUsage, e.status);
      // A match at position 0 means the real message must begin with the expected text but may go
      // on after it, so some entries give only the start.
      EXPECT_EQ(0u, e.message.find(c.message)) << e.message;
    }
  }
}

}  // namespace
}  // namespace kelvane::burn
