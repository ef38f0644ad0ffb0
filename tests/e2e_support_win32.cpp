// The end-to-end helpers' processes on Windows: CreateProcessW with pipes for
// the three standard streams, the child's arguments quoted as the C runtime
// and CommandLineToArgvW split them.
#include "front/windows_headers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace voke::test {
namespace {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument as the runtime's parser reads it back: in quotes when it
// has a blank or a quote or is empty, backslashes doubled before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The child's environment block: ours, with the options' variables
// replacing those of their names, and LC_ALL=C unless given.
std::wstring environment_block(const RunOptions& options) {
  std::vector<std::string> vars = options.env;
  bool has_lc_all = false;
  for (const std::string& e : vars) has_lc_all = has_lc_all || e.starts_with("LC_ALL=");
  if (!has_lc_all) vars.emplace_back("LC_ALL=C");
  std::wstring block;
  wchar_t* inherited = ::GetEnvironmentStringsW();
  for (const wchar_t* e = inherited; *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry = e;
    bool replaced = false;
    for (const std::string& v : vars) {
      const std::wstring name = wide(v.substr(0, v.find('=') + 1));
      replaced = replaced || (entry.size() >= name.size() &&
                              ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()),
                                                     name.data(), static_cast<int>(name.size()),
                                                     TRUE) == CSTR_EQUAL);
    }
    if (!replaced) {
      block += entry;
      block += L'\0';
    }
  }
  ::FreeEnvironmentStringsW(inherited);
  for (const std::string& v : vars) {
    block += wide(v);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

HANDLE null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, OPEN_EXISTING, 0, nullptr);
}

// Starts the child with the three handles as its standard streams; its
// process handle, or nullptr.
HANDLE start_child(const std::vector<std::string>& args, const RunOptions& options, HANDLE in,
                   HANDLE out, HANDLE err) {
  const std::wstring program = wide(options.program.empty() ? VOKE_BINARY : options.program);
  std::wstring line;
  append_quoted(line, program);
  for (const std::string& a : args) {
    line += L' ';
    append_quoted(line, wide(a));
  }
  std::wstring env = environment_block(options);
  const std::wstring cwd = options.cwd.empty() ? std::wstring() : options.cwd.wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, env.data(), cwd.empty() ? nullptr : cwd.c_str(),
                       &startup, &info) == 0) {
    ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
    return nullptr;
  }
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

int wait_and_close(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  return static_cast<int>(code);
}

// A pipe whose one end the child inherits.
bool make_pipe(HANDLE& ours, HANDLE& theirs, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (::CreatePipe(&read_end, &write_end, &inherit, 0) == 0) return false;
  ours = child_reads ? write_end : read_end;
  theirs = child_reads ? read_end : write_end;
  ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// An inheritable handle on `path` for reading, or for appending; nullptr
// when no path is given.
HANDLE redirection(const std::filesystem::path& path, bool append) {
  if (path.empty()) return nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE h = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 append ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << "cannot open " << path;
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void drain(HANDLE from, std::string& into) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(from, buf, sizeof buf, &got, nullptr) != 0 && got != 0) into.append(buf, got);
}

}  // namespace

ScratchDir::ScratchDir() {
  std::random_device seed;
  std::mt19937_64 pick(seed());
  for (;;) {
    path = std::filesystem::temp_directory_path() / ("voke-test-" + std::to_string(pick()));
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) return;
    if (ec) std::abort();
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests leave read-only files behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  std::filesystem::remove_all(path, ec);
}

pid_t start_voke(const std::vector<std::string>& args, const RunOptions& options) {
  const HANDLE nul = null_device();
  const HANDLE process = start_child(args, options, nul, nul, nul);
  ::CloseHandle(nul);
  if (process == nullptr) return -1;
  const DWORD id = ::GetProcessId(process);
  // Opened again by its id in wait_voke; this handle keeps the id from being
  // reused meanwhile and is closed there.
  return static_cast<pid_t>(id);
}

std::intptr_t open_output_file(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

HeldFile::HeldFile(const std::filesystem::path& path) {
  // Readers are let in, so the test can look at the file meanwhile; a run,
  // which opens it for writing too, is not.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  handle_ = h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

void HeldFile::release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

int wait_voke(pid_t pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(pid));
  if (process == nullptr) return -1;
  return wait_and_close(process);
}

RunOutput run_voke(const std::vector<std::string>& args, const RunOptions& options) {
  HANDLE in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
  if (!make_pipe(in_ours, in_theirs, true) || !make_pipe(out_ours, out_theirs, false) ||
      !make_pipe(err_ours, err_theirs, false)) {
    ADD_FAILURE() << "CreatePipe failed";
    return {};
  }
  // A redirection to a file stands in for the pipe's end.
  const HANDLE in_file = redirection(options.stdin_file, false);
  const HANDLE out_file = redirection(options.stdout_file, true);
  const HANDLE err_file = redirection(options.stderr_file, true);
  const HANDLE process = start_child(args, options, in_file != nullptr ? in_file : in_theirs,
                                     out_file != nullptr ? out_file : out_theirs,
                                     err_file != nullptr ? err_file : err_theirs);
  for (const HANDLE h : {in_theirs, out_theirs, err_theirs, in_file, out_file, err_file}) {
    if (h != nullptr) ::CloseHandle(h);
  }
  RunOutput result;
  // Feed standard input and drain both outputs at once, so a child that
  // writes a lot never blocks on a full pipe.
  std::thread feeder([&] {
    const std::string& data = options.stdin_data;
    std::size_t fed = 0;
    DWORD put = 0;
    while (fed < data.size() &&
           ::WriteFile(in_ours, data.data() + fed,
                       static_cast<DWORD>(std::min<std::size_t>(data.size() - fed, 65536)), &put,
                       nullptr) != 0) {
      fed += put;
    }
    ::CloseHandle(in_ours);
  });
  std::thread errors([&] { drain(err_ours, result.err); });
  drain(out_ours, result.out);
  errors.join();
  feeder.join();
  ::CloseHandle(out_ours);
  ::CloseHandle(err_ours);
  result.status = process == nullptr ? -1 : wait_and_close(process);
  return result;
}

}  // namespace voke::test
