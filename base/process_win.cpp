// Process runner on Windows: CreateProcessW with an explicit list of the
// handles the child may inherit, the window hidden by the start-up flag, the
// child in a Job Object so the time limit ends its whole tree.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace zenu::proc {
namespace {

// Queries the UTF-16 length, then converts; empty input returns early because a zero-length
// conversion also returns 0.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// GetLastError is read before any other call can change it. The system text is freed with
// LocalFree and its trailing line break and period removed, giving "what: message", or "what:
// error N" when there is no text.
Error lastError(std::string_view what) {
  DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = text != nullptr ? narrow(text) : "error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  return Errorf("{}: {}", what, msg);
}

// INVALID_HANDLE_VALUE is stored as null, so a failed CreateFileW and a failed CreateJobObjectW
// both test as nullptr; out() lets CreatePipe write into the handle.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Directories do not count as files.
bool fileExists(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Finds a program on PATH only, never in the current folder, executables only
// (a batch file would run through cmd with its own quoting rules).
Result<std::wstring> lookPath(const std::string& prog) {
  std::wstring p = widen(prog);
  auto lower = [](std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
  };
  const std::vector<std::wstring> exts = {L".exe", L".com"};
  // A name already ending in .exe or .com (any case) is taken if it exists; otherwise ".exe", then
  // ".com", is appended. Example: "tool" tries tool.exe, then tool.com.
  auto withExt = [&](const std::wstring& base) -> std::wstring {
    std::wstring l = lower(base);
    for (const auto& e : exts) {
      if (l.size() > e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0 && fileExists(base)) return base;
    }
    for (const auto& e : exts) {
      if (fileExists(base + e)) return base + e;
    }
    return {};
  };
  // A separator or drive colon means a path: only the extension rule applies and PATH is not
  // searched.
  if (p.find_first_of(L"\\/:") != std::wstring::npos) {
    std::wstring found = withExt(p);
    if (!found.empty()) return found;
    return Fail(Errorf("exec: \"{}\": file does not exist", prog));
  }
  // The first call returns the size with its terminator; the second returns the length without it,
  // which the resize keeps. Unset PATH leaves an empty string, whose one empty entry is skipped.
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  size_t start = 0;
  while (start <= path.size()) {
    size_t semi = path.find(L';', start);
    std::wstring dir = path.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
    // Quoted entries lose their quotes, and a separator is added before the name.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      std::wstring found = withExt(dir + p);
      if (!found.empty()) return found;
    }
    if (semi == std::wstring::npos) break;
    start = semi + 1;
  }
  return Fail(Errorf("exec: \"{}\": executable file not found in %PATH%", prog));
}

// The inherited environment with env's entries added or replaced (names
// compared without case, as Windows does), as a sorted UTF-16 block.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  // Inherited entries whose upper-cased name matches an override are dropped, the overrides are
  // appended, and all are sorted without case; each entry ends in a null, and one more null ends
  // the block.
  std::vector<std::wstring> vars;
  auto upper = [](std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return s;
  };
  std::vector<std::wstring> overrides;
  for (const auto& [k, v] : env) overrides.push_back(upper(widen(k)));
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring kv(e);
      // Searching from index 1 keeps the leading '=' of such entries from being taken as the
      // separator.
      size_t eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      std::wstring key = upper(kv.substr(0, eq));
      if (std::find(overrides.begin(), overrides.end(), key) == overrides.end()) vars.push_back(kv);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) vars.push_back(widen(k) + L"=" + widen(v));
  std::sort(vars.begin(), vars.end(), [&](const std::wstring& a, const std::wstring& b) { return upper(a) < upper(b); });
  std::wstring out;
  for (const auto& v : vars) {
    out += v;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// A handle list attribute: the child inherits these handles and no others.
class InheritList {
 public:
  // The first call only reports the needed size. handles_ and buf_ are members because the
  // attribute list refers to their memory, which must live as long as the list.
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) != 0;
    if (ok_) {
      ok_ = ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

// 0 once the deadline has passed; a long wait is capped at INFINITE - 1 so it never turns into "no
// timeout".
DWORD millisUntil(ULONGLONG deadline) {
  ULONGLONG now = ::GetTickCount64();
  if (now >= deadline) return 0;
  ULONGLONG left = deadline - now;
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

}  // namespace

Outcome Run(const std::vector<std::string>& argv, const Options& opts) {
  Outcome o;
  o.timeLimit = opts.timeLimit;
  if (argv.empty() || argv[0].empty()) {
    o.err = Error::New("exec: no command");
    return o;
  }
  // The resolved file is passed as the application name, so CreateProcessW does not do its own
  // search.
  auto app = lookPath(argv[0]);
  if (!app) {
    o.err = app.error();
    return o;
  }
  // Both pipe ends start inheritable; the read end's flag is then cleared, and only handles in the
  // InheritList reach the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd;
  Handle writeEnd;
  if (!::CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0)) {
    o.err = lastError("pipe");
    return o;
  }
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  if (nul.get() == nullptr) {
    o.err = lastError("open NUL");
    return o;
  }
  // Exactly the write end and NUL; both were created inheritable, as the handle list requires.
  InheritList handles({writeEnd.get(), nul.get()});
  if (!handles.ok()) {
    o.err = lastError("handle list");
    return o;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // wShowWindow counts only with STARTF_USESHOWWINDOW, so hidden = false leaves the default
  // window.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (opts.hidden ? STARTF_USESHOWWINDOW : 0);
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = opts.output == Output::Combined ? writeEnd.get() : nul.get();
  si.lpAttributeList = handles.get();

  // A null job is tolerated: the kill then ends only the process.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  std::wstring cmdline = widen(BuildWindowsCommandLine(argv));
  std::wstring env = environmentBlock(opts.env);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes the limit.
  if (!::CreateProcessW(app->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                        nullptr, &si.StartupInfo, &pi)) {
    o.err = lastError("fork/exec " + argv[0]);
    return o;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // False when the job was not created or the assignment was refused.
  bool inJob = job.get() != nullptr && ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  // The write end and NUL are closed here so the reader sees end of file once the child's copies
  // close.
  thread.reset();
  writeEnd.reset();
  nul.reset();
  o.started = true;

  Handle readerDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::string output;
  // ReadFile blocks, so a thread drains the pipe while this thread waits; it stops when a read
  // fails or returns nothing, then sets the event. output is touched only by it until join.
  std::thread reader([&] {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
      size_t room = kMaxOutput - std::min(kMaxOutput, output.size());
      output.append(buf, std::min<size_t>(room, got));
    }
    ::SetEvent(readerDone.get());
  });

  const bool limited = opts.timeLimit.has_value();
  // Rounded up to whole milliseconds; unused when there is no limit.
  const ULONGLONG deadline =
      limited ? ::GetTickCount64() +
                    static_cast<ULONGLONG>(std::chrono::ceil<std::chrono::milliseconds>(*opts.timeLimit).count())
              : 0;
  // The job, or only the process, ends with exit code 1.
  auto killTree = [&] {
    if (inJob) {
      ::TerminateJobObject(job.get(), 1);
    } else {
      ::TerminateProcess(process.get(), 1);
    }
    o.timedOut = true;
  };
  // On timeout the tree is killed and given up to 5 s to end.
  if (::WaitForSingleObject(process.get(), limited ? millisUntil(deadline) : INFINITE) == WAIT_TIMEOUT) {
    killTree();
    ::WaitForSingleObject(process.get(), 5000);
  }
  // Output ends when every holder of the pipe has gone; something that kept
  // it past the limit is ended with the tree, and a holder outside the tree
  // only costs us the rest of its output.
  if (::WaitForSingleObject(readerDone.get(), limited ? millisUntil(deadline) : INFINITE) == WAIT_TIMEOUT) {
    if (!o.timedOut) killTree();
    if (::WaitForSingleObject(readerDone.get(), 1000) == WAIT_TIMEOUT) ::CancelIoEx(readEnd.get(), nullptr);
  }
  reader.join();
  o.output = std::move(output);
  DWORD code = 0;
  // GetExitCodeProcess gives 1 for a process ended by the kill.
  if (::GetExitCodeProcess(process.get(), &code)) o.exitCode = static_cast<int>(code);
  return o;
}

// Nothing is inherited (FALSE), the window and environment are the defaults, and both handles are
// closed at once, so nothing is waited for.
Error StartDetached(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  if (argv.empty() || argv[0].empty()) return Error::New("exec: no command");
  auto app = lookPath(argv[0]);
  if (!app) return app.error();
  std::wstring cmdline = widen(BuildWindowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Out of any job we are in, where the job allows it, so it outlives us.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  const std::wstring workDir = dir.wstring();
  const wchar_t* cwd = workDir.empty() ? nullptr : workDir.c_str();
  BOOL ok = ::CreateProcessW(app->c_str(), cmdline.data(), nullptr, nullptr, FALSE, flags, nullptr, cwd, &si, &pi);
  // Breakaway is refused with access denied when the job forbids it; the retry starts the program
  // inside the job.
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) {
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    ok = ::CreateProcessW(app->c_str(), cmdline.data(), nullptr, nullptr, FALSE, flags, nullptr, cwd, &si, &pi);
  }
  if (!ok) return lastError("fork/exec " + argv[0]);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace zenu::proc

#endif  // _WIN32
