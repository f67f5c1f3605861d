#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "commands.h"
#include "config.h"

namespace dorv {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Command {
  std::vector<std::string_view> words;
  std::function<Status(const Args&)> run;
};

Status notYetAvailable(std::string_view word) {
  return Error("`dorv " + std::string(word) + "` is not available in this build yet");
}

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {{"register"}, [](const Args& a) { return cmdRegister(a); }},
      {{"login"}, [](const Args& a) { return cmdLogin(a); }},
      {{"logout"}, [](const Args&) { return cmdLogout(); }},
      {{"whoami"}, [](const Args&) { return cmdWhoami(); }},
      {{"list", "ls"}, [](const Args&) { return cmdList(); }},
      {{"view", "show", "get"}, [](const Args& a) { return cmdView(a); }},
      {{"ssh"}, [](const Args&) { return notYetAvailable("ssh"); }},
      {{"agent"}, [](const Args&) { return notYetAvailable("agent"); }},
      {{"setup"}, [](const Args&) { return notYetAvailable("setup"); }},
  };
  return table;
}

}  // namespace

void writeOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void writeErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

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
  if (argc < 2) {
    usage();
    return 1;
  }
  const std::string word = argv[1];
  if (word == "help" || word == "-h" || word == "--help") {
    usage();
    return 0;
  }
  const Args args(argv + 2, argv + argc);
  for (const Command& command : commandTable()) {
    for (std::string_view w : command.words) {
      if (w != word) continue;
      Status s = command.run(args);
      if (!s) {
        writeErr("error: " + s.error().message() + "\n");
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
