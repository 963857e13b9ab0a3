// Several processes write error logs into one folder at the same time. Every
// log must arrive exactly once, whole, with its own breadcrumbs.
//
// Usage: otrace_soak PROCESSES LOGS_EACH ROUNDS [without-openat2]
//
// With "without-openat2", every process runs under a seccomp filter that
// fails openat2 with ENOSYS, as an old kernel does, so the logs are created
// through the library's other path. Exits with 77 (a skip) where the filter
// cannot be installed.
//
// Each process writes its first log, then waits until every process has
// written its first one. So no first scan meets more than PROCESSES - 1 logs
// and never clears the folder, which would legitimately delete logs.
#include <dirent.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "otrace.h"

namespace {

// A process that falls behind skips every number the others took meanwhile,
// and a log gives up after 1000 taken numbers in a row: keep below that.
constexpr int kMaxLogsInAll = 1000;
constexpr int kMaxFirstScan = 32;

constexpr int kSkipped = 77;

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// Fails openat2 with ENOSYS and lets everything else through.
bool RefuseOpenat2() {
  if (kAuditArch == 0) return false;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

std::string Tag(int process, int log) { return "p" + std::to_string(process) + ".l" + std::to_string(log); }

// Some logs are longer than the writer's buffer and take the stream path.
std::string Payload(int process, int log) {
  const std::size_t size = log % 7 == 3 ? 20000 : static_cast<std::size_t>(log % 50);
  return std::string(size, static_cast<char>('a' + (process + log) % 26));
}

std::string Expected(int process, int log) {
  const std::string tag = Tag(process, log);
  return "Error:soak " + tag + " " + Payload(process, log) + "\n\nFunction trace:\n" + tag + ".b details\n" + tag +
         ".a\n";
}

void WriteLog(int process, int log) {
  const std::string tag = Tag(process, log);
  OLogFunctionTrace((tag + ".a").c_str(), nullptr);
  OLogFunctionTrace((tag + ".b").c_str(), " details");
  OErrr("soak %s %s", tag.c_str(), Payload(process, log).c_str());
}

void WaitForByte(int fd) {
  char byte;
  while (read(fd, &byte, 1) < 0) {
  }
}

[[noreturn]] void Child(int process, int logs, int ready, int go) {
  WriteLog(process, 0);
  if (write(ready, "r", 1) != 1) _exit(2);
  WaitForByte(go);  // returns at end of file, when the parent closes the pipe
  for (int log = 1; log < logs; ++log) WriteLog(process, log);
  _exit(0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Returns the number of problems found.
int CheckFolder(int processes, int logs) {
  std::map<std::string, int> found;
  int files = 0;
  DIR* dir = opendir("errorlogs");
  if (dir == nullptr) {
    fprintf(stderr, "soak: no errorlogs folder\n");
    return 1;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++files;
    ++found[ReadFile("errorlogs/" + name)];
    (void)unlink(("errorlogs/" + name).c_str());
  }
  closedir(dir);

  int problems = 0;
  for (int p = 0; p < processes; ++p) {
    for (int l = 0; l < logs; ++l) {
      const auto it = found.find(Expected(p, l));
      const int copies = it == found.end() ? 0 : it->second;
      if (copies != 1) {
        fprintf(stderr, "soak: log %s arrived %d times\n", Tag(p, l).c_str(), copies);
        ++problems;
      }
      if (it != found.end()) found.erase(it);
    }
  }
  for (const auto& [content, copies] : found) {
    fprintf(stderr, "soak: %d unexpected file(s) starting %.60s\n", copies, content.c_str());
    ++problems;
  }
  if (files != processes * logs) ++problems;
  return problems;
}

bool RunRound(int processes, int logs) {
  int ready[2];
  int go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return false;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      Child(p, logs, ready[1], go[0]);
    }
    children.push_back(pid);
  }
  close(ready[1]);
  close(go[0]);
  for (int p = 0; p < processes; ++p) WaitForByte(ready[0]);
  close(go[1]);
  close(ready[0]);

  bool ok = true;
  for (const pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "soak: process %d failed (status %d)\n", static_cast<int>(pid), status);
      ok = false;
    }
  }
  return CheckFolder(processes, logs) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool withoutOpenat2 = argc == 5 && std::string(argv[4]) == "without-openat2";
  if (argc != 4 && !withoutOpenat2) {
    fprintf(stderr, "usage: %s PROCESSES LOGS_EACH ROUNDS [without-openat2]\n", argv[0]);
    return 2;
  }
  // Children inherit the filter.
  if (withoutOpenat2 && !RefuseOpenat2()) {
    printf("soak: skipped: no seccomp filter here to take openat2 away\n");
    return kSkipped;
  }
  const int processes = atoi(argv[1]);
  const int logs = atoi(argv[2]);
  const int rounds = atoi(argv[3]);
  if (processes < 1 || processes > kMaxFirstScan || logs < 1 || rounds < 1 || processes * logs > kMaxLogsInAll) {
    fprintf(stderr, "soak: need 1..%d processes and at most %d logs per round\n", kMaxFirstScan, kMaxLogsInAll);
    return 2;
  }

  const char* base = getenv("TMPDIR");
  std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/otrace-soak-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0) return 2;

  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) ok = RunRound(processes, logs);
  (void)rmdir("errorlogs");
  (void)chdir("/");
  (void)rmdir(folder.c_str());
  if (!ok) return 1;
  printf("soak: %d processes x %d logs x %d rounds = %d logs%s, each arrived once, whole, with its own trace\n",
         processes, logs, rounds, processes * logs * rounds, withoutOpenat2 ? " without openat2" : "");
  return 0;
}
