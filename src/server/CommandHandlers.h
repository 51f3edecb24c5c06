// The handlers of the line protocol's commands that live outside
// Commands.cc: the session commands (ServerSession.cc) and the burn
// commands (ServerBurn.cc). Each is a row of the command table.
#pragma once

namespace kelvane {

class Server;
struct CommandLine;

namespace commands {

void blank(Server& s, const CommandLine& cmd);
void burnCopy(Server& s, const CommandLine& cmd);
void burnSession(Server& s, const CommandLine& cmd);
void closeSession(Server& s, const CommandLine& cmd);
void getReceipt(Server& s, const CommandLine& cmd);
void getSessionInfo(Server& s, const CommandLine& cmd);
void linkFile(Server& s, const CommandLine& cmd);
void linkTrack(Server& s, const CommandLine& cmd);
void list(Server& s, const CommandLine& cmd);
void listProjects(Server& s, const CommandLine& cmd);
void listSessions(Server& s, const CommandLine& cmd);
void mkdir(Server& s, const CommandLine& cmd);
void newSession(Server& s, const CommandLine& cmd);
void putFile(Server& s, const CommandLine& cmd);
void putFileContinue(Server& s, const CommandLine& cmd);
void putFileEnd(Server& s, const CommandLine& cmd);
void putFileStart(Server& s, const CommandLine& cmd);
void putTrack(Server& s, const CommandLine& cmd);
void remove(Server& s, const CommandLine& cmd);
// The CD-TEXT of the open session's audio disc; without the text a field
// is taken back.
void setAlbumPerformer(Server& s, const CommandLine& cmd);
void setAlbumTitle(Server& s, const CommandLine& cmd);
void setTrackPerformer(Server& s, const CommandLine& cmd);
void setTrackTitle(Server& s, const CommandLine& cmd);
// Running the queue (ServerAdmin.cc).
void cancelJob(Server& s, const CommandLine& cmd);
void holdJob(Server& s, const CommandLine& cmd);
void listJobs(Server& s, const CommandLine& cmd);
void releaseJob(Server& s, const CommandLine& cmd);
void removeStoredSession(Server& s, const CommandLine& cmd);
void returnWriter(Server& s, const CommandLine& cmd);
void setJobPriority(Server& s, const CommandLine& cmd);
void setPriority(Server& s, const CommandLine& cmd);
void takeWriterOut(Server& s, const CommandLine& cmd);
/// Skips the data bytes that follow an upload command (putFile,
/// putFileContinue, putTrack) refused before its handler ran, so that the
/// next command line is read from the right place.
void skipRefusedUpload(Server& s, int uploadSizeArgument, const CommandLine& cmd);

}  // namespace commands
}  // namespace kelvane
