/*
 * Maps the first argument to a command and turns its result into an exit status and at most one
 * error line. Lookup walks a table built once on first use, where each entry lists the words that
 * name the command, and the first match runs. When the program is started under its git credential
 * helper name, all arguments go to that command before any word is looked at. Error messages pass
 * through printableError because they may carry outside text.
 */
#include "cli.h"

#include <functional>

#include "commands.h"
#include "config.h"
#include "output.h"
#include "text.h"

namespace dorv {
namespace {

// The second name of the program, under which it is git's credential helper.
constexpr std::string_view kGitCredentialName = "git-credential-dorv";

struct Command {
  std::vector<std::string_view> words;
  std::function<Status(const Args&)> run;
};

const std::vector<Command>& commandTable() {
  // Aliases share one entry, so "ls" runs the same lambda as "list"; a word listed twice would
  // only ever reach its first entry.
  static const std::vector<Command> table = {
      {{"register"}, [](const Args& a) { return cmdRegister(a); }},
      {{"login"}, [](const Args& a) { return cmdLogin(a); }},
      {{"logout"}, [](const Args&) { return cmdLogout(); }},
      {{"whoami"}, [](const Args&) { return cmdWhoami(); }},
      {{"sync"}, [](const Args& a) { return cmdSync(a); }},
      {{"list", "ls"}, [](const Args& a) { return cmdList(a); }},
      {{"view", "show", "get"}, [](const Args& a) { return cmdView(a); }},
      {{"read"}, [](const Args& a) { return cmdRead(a); }},
      {{"code"}, [](const Args& a) { return cmdCode(a); }},
      {{"run"}, [](const Args& a) { return cmdRun(a); }},
      {{"git-credential"}, [](const Args& a) { return cmdGitCredential(a); }},
      {{"ssh"}, [](const Args& a) { return cmdSSH(a); }},
      {{"agent"}, [](const Args& a) { return cmdAgent(a); }},
      {{"setup"}, [](const Args& a) { return cmdSetup(a); }},
      {{"doctor"}, [](const Args& a) { return cmdDoctor(a); }},
      {{"git-signing"}, [](const Args& a) { return cmdGitSigning(a); }},
  };
  return table;
}

// An error may carry text from the service, a record or a file: every
// control character but the line feeds of a two-line message is escaped.
std::string printableError(std::string_view message) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = message.find('\n', start);
    // A message without a line feed is one piece; "a\nb" becomes visible("a"), a line feed, then
    // visible("b").
    out += visible(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += "\n";
    start = end + 1;
  }
}

}  // namespace

std::string usageText() {
  return "dorv — CLI for your dorv vault\n"
         "\n"
         "Usage:\n"
         "  dorv register [--server URL]   Create an account (generates your keys)\n"
         "  dorv login    [--server URL]   Log in; recovers your key via master password if "
         "needed\n"
         "  dorv logout                    Forget local credentials and key\n"
         "  dorv list                      List your credentials\n"
         "  dorv view <id|title>           Decrypt and show a credential\n"
         "  dorv ssh <name> [--ttl secs]   Connect via ssh; loads the key into your agent\n"
         "  dorv agent [--refresh secs]    Run a persistent ssh-agent serving your vault keys\n"
         "  dorv setup                     Install the agent as a service + wire up ~/.ssh/config\n"
         "  dorv whoami                    Show the logged-in account\n"
         "\n"
         "Config: " +
         configPath() + "\n";
}

void usage() {
  writeOut(usageText());
}

int dispatch(int argc, char** argv) {
  // Started as git's credential helper: the arguments are git's.
  if (argc >= 1 && argv[0] != nullptr) {
    const std::string_view name = argv[0];
    const std::size_t slash = name.rfind('/');
    // Only the last path component counts, so "git-credential-dorv" and
    // "/usr/local/bin/git-credential-dorv" both match, and everything after argv[0] is git's.
    if (name.substr(slash == std::string_view::npos ? 0 : slash + 1) == kGitCredentialName) {
      if (Status s = cmdGitCredential(Args(argv + 1, argv + argc)); !s) {
        writeErr("error: " + printableError(s.error().message()) + "\n");
        return 1;
      }
      return 0;
    }
  }
  if (argc < 2) {
    usage();
    return 1;
  }
  const std::string word = argv[1];
  // help and version are checked before the table, so no command can take those words.
  if (word == "help" || word == "-h" || word == "--help") {
    usage();
    return 0;
  }
  if (word == "version" || word == "--version") {
    writeOut("dorv " DORV_VERSION "\n");
    return 0;
  }
  // The command receives the arguments after the command word, not the word itself.
  const Args args(argv + 2, argv + argc);
  for (const Command& command : commandTable()) {
    for (std::string_view w : command.words) {
      if (w != word) continue;
      Status s = command.run(args);
      if (!s) {
        // A command may ask to end with its own nonzero status and no message; a zero here means
        // the error is printed and the exit status is 1.
        if (const int status = s.error().silentExitStatus(); status != 0) return status;
        writeErr("error: " + printableError(s.error().message()) + "\n");
        return 1;
      }
      return 0;
    }
  }
  writeErr("unknown command: " + word + "\n\n");
  usage();
  return 1;
}

}  // namespace dorv
