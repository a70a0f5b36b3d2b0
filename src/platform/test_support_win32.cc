#include "platform/win32_util.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <ws2tcpip.h>
// <windows.h> maps the name to SetEnvironmentVariableA/W; ours is the
// function of test_support.h.
#undef SetEnvironmentVariable

#include <algorithm>
#include <cwctype>

#include "platform/command_line.h"
#include "platform/test_support.h"

namespace platform::test_support {
namespace {

std::wstring Wide(const std::string& utf8) {
  return win32::Utf8ToWide(utf8).value_or(std::wstring());
}

// Winsock started once for the test's own sockets.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET Native(NativeSocket s) { return static_cast<SOCKET>(s); }

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(x) == std::towupper(y);
         });
}

}  // namespace

void SetEnvironmentVariable(const std::string& name,
                            const std::optional<std::string>& value) {
  // The C runtime's copy and the system's (which CreateProcessW passes on)
  // both change.
  const std::wstring wide_name = Wide(name);
  const std::wstring wide_value = value ? Wide(*value) : std::wstring();
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
  ::SetEnvironmentVariableW(wide_name.c_str(),
                            value ? wide_value.c_str() : nullptr);
}

std::optional<int> OwnNiceness() { return std::nullopt; }

std::optional<std::string> OwnConsoleMember() {
  DWORD ids[1];
  if (::GetConsoleProcessList(ids, 1) == 0) return std::string();
  return std::to_string(::GetCurrentProcessId());
}

bool RunsShellScripts() { return false; }

std::string AddressInUseText() {
  std::string text = win32::SystemErrorText(WSAEADDRINUSE);
  // Windows's own words, where the system has none (Wine).
  if (text.empty()) {
    text =
        "Only one usage of each socket address (protocol/network "
        "address/port) is normally permitted";
  }
  return text;
}

InheritableFile::InheritableFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE h =
      ::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  value_ = h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

InheritableFile::~InheritableFile() {
  if (ok()) ::CloseHandle(reinterpret_cast<HANDLE>(value_));
}

bool InheritableFile::ok() const { return value_ != -1; }

LoopbackClient::LoopbackClient(uint16_t port,
                               std::chrono::milliseconds receive_timeout) {
  StartWinsock();
  // Not inheritable, like every handle of the service.
  socket_ = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                         WSA_FLAG_NO_HANDLE_INHERIT);
  open_ = Native(socket_) != INVALID_SOCKET;
  if (!open_) return;
  const DWORD ms = static_cast<DWORD>(receive_timeout.count());
  ::setsockopt(Native(socket_), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&ms), sizeof ms);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(Native(socket_), reinterpret_cast<sockaddr*>(&addr),
                         sizeof addr) == 0;
}

LoopbackClient::~LoopbackClient() { Close(); }

void LoopbackClient::Close() {
  if (open_) ::closesocket(Native(socket_));
  open_ = false;
}

void LoopbackClient::SetReceiveBuffer(int bytes) {
  ::setsockopt(Native(socket_), SOL_SOCKET, SO_RCVBUF,
               reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void LoopbackClient::SetSendTimeout(std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(Native(socket_), SOL_SOCKET, SO_SNDTIMEO,
               reinterpret_cast<const char*>(&ms), sizeof ms);
}

int64_t LoopbackClient::SendOnce(std::string_view data) {
  const int len = static_cast<int>(std::min<size_t>(data.size(), 1u << 30));
  const int n = ::send(Native(socket_), data.data(), len, 0);
  return n < 0 ? -1 : n;
}

bool LoopbackClient::SendAll(std::string_view data) {
  while (!data.empty()) {
    const int64_t n = SendOnce(data);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int64_t LoopbackClient::Receive(char* buffer, size_t size) {
  const int len = static_cast<int>(std::min<size_t>(size, 1u << 30));
  const int n = ::recv(Native(socket_), buffer, len, 0);
  return n < 0 ? -1 : n;
}

HeldPort::HeldPort() {
  StartWinsock();
  socket_ = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                         WSA_FLAG_NO_HANDLE_INHERIT);
  // Held for itself alone, as the service holds its own.
  const BOOL on = TRUE;
  ::setsockopt(Native(socket_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(Native(socket_), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(Native(socket_), 1);
  int len = sizeof addr;
  ::getsockname(Native(socket_), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (Native(socket_) != INVALID_SOCKET) ::closesocket(Native(socket_));
}

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& args,
                           const std::string& out_path,
                           const std::string& err_path,
                           const std::vector<EnvironmentChange>& environment,
                           ChildConsole console) {
  // The environment block: this process's variables with the changes, each
  // "name=value\0", sorted by name as Windows expects, and a final "\0".
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring_view entry(p);
      // "=C:=C:\..." entries keep the current folders of drives.
      const size_t eq = entry.find(L'=', 1);
      const std::wstring_view name = entry.substr(0, eq);
      bool changed = false;
      for (const EnvironmentChange& c : environment) {
        changed |= SameName(name, Wide(c.name));
      }
      if (!changed) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const EnvironmentChange& c : environment) {
    if (c.value) entries.push_back(Wide(c.name) + L"=" + Wide(*c.value));
  }
  std::sort(entries.begin(), entries.end());
  std::wstring env_block;
  for (const std::wstring& e : entries) {
    env_block += e;
    env_block += L'\0';
  }
  env_block += L'\0';

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto open_output = [&inherit](const std::string& path) {
    return ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  };
  HANDLE handles[3] = {INVALID_HANDLE_VALUE, open_output(out_path),
                       open_output(err_path)};
  handles[0] =
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  auto close_all = [&handles] {
    for (HANDLE h : handles) {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  };
  if (std::any_of(std::begin(handles), std::end(handles),
                  [](HANDLE h) { return h == INVALID_HANDLE_VALUE; })) {
    close_all();
    return;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    close_all();
    return;
  }
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                              handles, sizeof handles, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0];
  startup.StartupInfo.hStdOutput = handles[1];
  startup.StartupInfo.hStdError = handles[2];
  startup.lpAttributeList = list;
  std::wstring command_line = Wide(BuildCommandLine(program, args));
  PROCESS_INFORMATION info{};
  started_ =
      ::CreateProcessW(
          Wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
          EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
              (console == ChildConsole::kNone ? DETACHED_PROCESS
                                              : CREATE_NO_WINDOW),
          env_block.data(), nullptr, &startup.StartupInfo, &info) != 0;
  ::DeleteProcThreadAttributeList(list);
  close_all();
  if (!started_) return;
  ::CloseHandle(info.hThread);
  process_ = reinterpret_cast<intptr_t>(info.hProcess);
}

ChildProcess::~ChildProcess() {
  if (!started_) return;
  const HANDLE process = reinterpret_cast<HANDLE>(process_);
  if (!status_) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
  }
  ::CloseHandle(process);
}

std::optional<int> ChildProcess::Poll() {
  if (!started_ || status_) return status_;
  const HANDLE process = reinterpret_cast<HANDLE>(process_);
  DWORD code = 0;
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process, &code)) {
    status_ = static_cast<int>(code);
  }
  return status_;
}

int ChildProcess::Wait() {
  if (!started_) return -1;
  if (!status_) {
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    status_ = static_cast<int>(code);
  }
  return *status_;
}

bool ChildProcess::Kill() {
  if (!started_ || Poll()) return false;
  // An exit code no program of ours returns by itself.
  constexpr UINT kKilled = 0xDEAD;
  const HANDLE process = reinterpret_cast<HANDLE>(process_);
  ::TerminateProcess(process, kKilled);
  return Wait() == static_cast<int>(kKilled);
}

int64_t ChildProcess::ResidentKiB() const {
  if (!started_) return -1;
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::K32GetProcessMemoryInfo(reinterpret_cast<HANDLE>(process_), &counters,
                                 sizeof counters)) {
    return -1;
  }
  return static_cast<int64_t>(counters.WorkingSetSize / 1024);
}

std::vector<std::string> ProgramsRunningFrom(const std::string& folder) {
  std::wstring prefix = Wide(folder);
  std::replace(prefix.begin(), prefix.end(), L'/', L'\\');
  if (!prefix.empty() && prefix.back() != L'\\') prefix += L'\\';
  std::vector<std::string> found;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION,
                                         FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
      image.resize(size);
      std::replace(image.begin(), image.end(), L'/', L'\\');
      if (image.size() > prefix.size() &&
          SameName(std::wstring_view(image).substr(0, prefix.size()), prefix)) {
        found.push_back(win32::WideToUtf8(image));
      }
    }
    ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
  return found;
}

}  // namespace platform::test_support
