// The Windows side of the test fixture (tests/api/fixture.h): the DLL is
// loaded with LoadLibraryA from the folder of the test program, and every
// test runs in a scratch folder below the temporary folder.
//
// Error logs are written in text mode, so ReadFile turns each "\r\n" back
// into "\n" and fails the test on a "\n" that has no "\r" before it: the
// shared tests then compare the text, and every one of them also checks the
// line ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "win32_fixture.h"

namespace otrace_test {

namespace {

template <typename T>
void Resolve(HMODULE module, const char* name, T* target) {
  FARPROC symbol = GetProcAddress(module, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("missing export ") + name);
  *target = reinterpret_cast<T>(reinterpret_cast<void*>(symbol));
}

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) throw std::runtime_error("GetModuleFileNameA");
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

}  // namespace

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string LibraryPath() { return ProgramFolder() + OTRACE_DLL_NAME; }

std::string ProgramBesideThis(const std::string& name) { return ProgramFolder() + name; }

ChildEnd RunProgram(const std::string& program, const std::string& arguments, const std::string& output,
                    DWORD hangGuardMs) {
  ChildEnd end;
  std::string command = "\"" + program + "\"";
  if (!arguments.empty()) command += " " + arguments;
  SECURITY_ATTRIBUTES inherited{};
  inherited.nLength = sizeof inherited;
  inherited.bInheritHandle = TRUE;
  HANDLE file = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return end;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = file;
  startup.hStdError = file;
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(file);
  if (!started) return end;
  end.started = true;
  const ULONGLONG start = GetTickCount64();
  if (WaitForSingleObject(process.hProcess, hangGuardMs) == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    end.hung = true;
  }
  end.ms = GetTickCount64() - start;
  GetExitCodeProcess(process.hProcess, &end.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return end;
}

Library::Library() { Load(); }

Library::~Library() { Unload(); }

void Library::Load() {
  // A full path, so that no other otrace.dll on the search path is picked.
  HMODULE module = LoadLibraryA(LibraryPath().c_str());
  if (module == nullptr) throw std::runtime_error("LoadLibraryA failed for " + LibraryPath());
  handle_ = module;
  Resolve(module, "OLogFunctionTrace", &LogFunctionTrace);
  Resolve(module, "OStartFunctionTimer", &StartFunctionTimer);
  Resolve(module, "OLogFunctionTraceMaxTime", &LogFunctionTraceMaxTime);
  Resolve(module, "OErrr", &Errr);
  Resolve(module, "OClearErrorLog", &ClearErrorLog);
}

void Library::Unload() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

ScratchFolder::ScratchFolder() {
  char cwd[MAX_PATH];
  const DWORD cwdLength = GetCurrentDirectoryA(sizeof cwd, cwd);
  if (cwdLength == 0 || cwdLength >= sizeof cwd) throw std::runtime_error("GetCurrentDirectoryA");
  previous_ = cwd;
  char temp[MAX_PATH];
  const DWORD tempLength = GetTempPathA(sizeof temp, temp);
  if (tempLength == 0 || tempLength >= sizeof temp) throw std::runtime_error("GetTempPathA");
  for (unsigned attempt = 0;; ++attempt) {
    path_ = std::string(temp) + "otrace-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
    if (CreateDirectoryA(path_.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 1000) throw std::runtime_error("CreateDirectoryA");
  }
  if (!SetCurrentDirectoryA(path_.c_str())) throw std::runtime_error("SetCurrentDirectoryA");
}

ScratchFolder::~ScratchFolder() {
  if (!SetCurrentDirectoryA(previous_.c_str())) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool LibraryIsMapped() { return GetModuleHandleA(LibraryPath().c_str()) != nullptr; }

std::string ReadFile(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) {
      ADD_FAILURE() << path << ": line end without CR at byte " << i;
    }
    text += bytes[i];
  }
  return text;
}

}  // namespace otrace_test
