// The platform layer on Windows. Names arrive as UTF-8 and are converted to
// UTF-16 for each call, so any name the file system holds works.
#include "front/windows_headers.h"
// After windows.h, which it needs.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "front/platform.h"
#include "front/platform_common.h"

namespace voke {

const char* const kPathSeparators = "/\\:";
const char* const kPathListSeparators = ";";

namespace {

// A FileHandle holds a HANDLE as an integer, as POSIX descriptors are.
HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);  // NOLINT(performance-no-int-to-ptr)
}
FileHandle file_of(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
}

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// One ReadFile or WriteFile moves at most this much, so a count always fits
// the DWORD it is given in.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

void fill_status(const BY_HANDLE_FILE_INFORMATION& info, FileStatus& status) {
  status.device = info.dwVolumeSerialNumber;
  status.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  status.regular = !status.directory && !status.link &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  status.links = info.nNumberOfLinks;
  status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  status.modified = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                    info.ftLastWriteTime.dwLowDateTime;
  status.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

bool by_handle_status(HANDLE h, FileStatus& status) {
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info) == 0) return false;
  fill_status(info, status);
  // A pipe or a console has no file information; GetFileType tells the rest.
  status.regular = status.regular && ::GetFileType(h) == FILE_TYPE_DISK;
  return true;
}

// The status of the file at `path`, the link itself unless `follow`. No
// access is asked for, only the attributes: this opens even a file that
// another run holds.
bool status_of_path(const std::wstring& path, FileStatus& status, bool follow) {
  const HANDLE h = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = by_handle_status(h, status);
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) ::SetLastError(error);
  return ok;
}

// `name` in the held directory, by its path.
std::wstring path_in(const Directory& dir, const std::string& name) {
  std::wstring path = wide(dir.path);
  if (!path.empty() && path.back() != L'/' && path.back() != L'\\' && path.back() != L':') {
    path += L'\\';
  }
  return path + wide(name);
}

// The SID in a token's information of the given class (TokenUser, TokenOwner).
std::vector<unsigned char> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || ::GetTokenInformation(token, what, buffer.data(), size, &size) == 0) return {};
  return buffer;
}

// True when the open file belongs to the user running voke: its owner is
// the user, or the owner the user's token gives new files (the
// Administrators group, for an elevated administrator). A file system that
// keeps no owners (FAT) has nobody else's files.
bool owned_by_user(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  bool mine = owner == nullptr;
  HANDLE token = nullptr;
  if (!mine && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
    const std::vector<unsigned char> user = token_sid(token, TokenUser);
    const std::vector<unsigned char> owner_default = token_sid(token, TokenOwner);
    mine = (!user.empty() &&
            ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) != 0) ||
           (!owner_default.empty() &&
            ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(owner_default.data())->Owner) !=
                0);
    ::CloseHandle(token);
  }
  ::LocalFree(descriptor);
  return mine;
}

// A fingerprint of the open file's owner, group and access list: a hash of
// the bytes of its security descriptor as the system gives them. 0 when the
// handle may not read them.
std::uint64_t security_fingerprint(HANDLE file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                            DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(descriptor);
  const DWORD size = ::GetSecurityDescriptorLength(descriptor);
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (DWORD i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ULL;
  ::LocalFree(descriptor);
  return hash == 0 ? 1 : hash;
}

// The open file's security descriptor with the parts asked for, freed with
// it.
struct Security {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ERROR_SUCCESS;

  Security(HANDLE file, SECURITY_INFORMATION what)
      : error(::GetSecurityInfo(file, SE_FILE_OBJECT, what, &owner, nullptr, &dacl, nullptr,
                                &descriptor)) {}
  ~Security() { ::LocalFree(descriptor); }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  bool protected_dacl() const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return ::GetSecurityDescriptorControl(descriptor, &control, &revision) != 0 &&
           (control & SE_DACL_PROTECTED) != 0;
  }
};

// A second handle on `file` with only the access to change its security.
HANDLE reopened_for(HANDLE file, DWORD access) {
  return ::ReOpenFile(file, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
}

// Gives the new file `out` the access list of the input `in`: protected
// from the folder's inheritance as the input's is, or inheriting, so that
// its inherited entries come afresh from the folder it is made in (the
// input's own, but for a classic run on a name in another folder) and stay
// inherited, never made explicit. The owner too where the system lets the user give it (to
// oneself, to a group one may own files as, or with the restore privilege
// enabled); elsewhere the new file stays the user's, as on POSIX a chown
// that may not be done is gone without. A file system that keeps no access
// lists (FAT) has none to give.
bool keep_security(HANDLE out, HANDLE in, std::string& why) {
  DWORD flags = 0;
  if (::GetVolumeInformationByHandleW(in, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) !=
          0 &&
      (flags & FILE_PERSISTENT_ACLS) == 0) {
    return true;
  }
  const Security input(in, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (input.error != ERROR_SUCCESS) {
    why = "cannot read the input's access list: " + describe(static_cast<SystemError>(input.error));
    return false;
  }
  const Security made(out, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (made.error != ERROR_SUCCESS) {
    why = "cannot read the new file's access list: " +
          describe(static_cast<SystemError>(made.error));
    return false;
  }
  if (input.owner != nullptr && made.owner != nullptr && ::EqualSid(input.owner, made.owner) == 0) {
    // Before the access list, which may no longer let the user change it.
    const HANDLE h = reopened_for(out, WRITE_OWNER);
    if (h != INVALID_HANDLE_VALUE) {
      ::SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, input.owner, nullptr,
                        nullptr, nullptr);
      ::CloseHandle(h);
    }
  }
  // Most files only inherit, and the new file, made in their folder, has
  // their list already.
  const bool protect = input.protected_dacl();
  const auto same_dacl = [](PACL a, PACL b) {
    if (a == nullptr || b == nullptr) return a == b;
    ACL_SIZE_INFORMATION sa{};
    ACL_SIZE_INFORMATION sb{};
    return ::GetAclInformation(a, &sa, sizeof sa, AclSizeInformation) != 0 &&
           ::GetAclInformation(b, &sb, sizeof sb, AclSizeInformation) != 0 &&
           sa.AclBytesInUse == sb.AclBytesInUse && std::memcmp(a, b, sa.AclBytesInUse) == 0;
  };
  if (protect == made.protected_dacl() && same_dacl(input.dacl, made.dacl)) return true;
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      (protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  // The new file's handle may change it (its maker always may); one opened
  // on a leftover file without that right tries a handle of its own.
  DWORD error = ::SetSecurityInfo(out, SE_FILE_OBJECT, what, nullptr, nullptr, input.dacl, nullptr);
  if (error == ERROR_ACCESS_DENIED) {
    const HANDLE h = reopened_for(out, WRITE_DAC);
    if (h != INVALID_HANDLE_VALUE) {
      error = ::SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, input.dacl, nullptr);
      ::CloseHandle(h);
    }
  }
  if (error != ERROR_SUCCESS) {
    why = "cannot give the new file the input's access list: " +
          describe(static_cast<SystemError>(error));
    return false;
  }
  return true;
}

// Marks a file this run made to go when its last handle closes.
void delete_on_close(HANDLE file) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  ::SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
}

// Waits a moment before the next try at a file another run holds.
void pause_briefly(unsigned attempt) { ::Sleep(attempt < 10 ? 1 : attempt < 100 ? 10 : 50); }

// True when a program holds `name` open without letting it be deleted,
// which is why Windows refuses to replace it ("access denied").
bool open_elsewhere(const std::wstring& name) {
  const HANDLE h =
      ::CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                    nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

bool set_read_only(const std::wstring& name, bool read_only) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD wanted = read_only ? (attributes | FILE_ATTRIBUTE_READONLY)
                                 : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  return wanted == attributes || ::SetFileAttributesW(name.c_str(), wanted) != 0;
}

}  // namespace

void prepare_process() {
  // The program writes its own CR LF: no text-mode translation anywhere, so
  // a console or a file never gets CR CR LF.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // No dialog box for a missing floppy or a failed device: just the error.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

namespace {

// One argument of the command line as the C runtime splits it, and whether
// any of it stood in quotes.
struct Argument {
  std::wstring text;
  bool quoted = false;
};

// Splits the command line by the C runtime's rules: blanks and tabs between
// arguments; 2n backslashes and a quote give n backslashes and open or close
// a quoted stretch, 2n+1 give n and a literal quote; "" inside quotes is a
// literal quote; other backslashes are themselves. The program's name ends
// at the first blank, or at the closing quote, with no backslash rules.
std::vector<Argument> split_command_line(std::wstring_view line) {
  std::vector<Argument> args;
  std::size_t i = 0;
  Argument program;
  if (i < line.size() && line[i] == L'"') {
    const std::size_t end = line.find(L'"', i + 1);
    program.text = line.substr(i + 1, end == std::wstring_view::npos ? end : end - i - 1);
    program.quoted = true;
    i = end == std::wstring_view::npos ? line.size() : end + 1;
  }
  while (i < line.size() && line[i] != L' ' && line[i] != L'\t') program.text += line[i++];
  args.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i == line.size()) break;
    Argument arg;
    bool in_quotes = false;
    while (i < line.size() && (in_quotes || (line[i] != L' ' && line[i] != L'\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        arg.text.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.text += L'"';
        } else if (in_quotes && i + 1 < line.size() && line[i + 1] == L'"') {
          arg.text += L'"';
          ++i;
        } else {
          in_quotes = !in_quotes;
          arg.quoted = true;
        }
        ++i;
      } else {
        arg.text.append(backslashes, L'\\');
        if (i < line.size() && (in_quotes || (line[i] != L' ' && line[i] != L'\t'))) {
          arg.text += line[i++];
        }
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// The names an unquoted wildcard argument matches, as a POSIX shell gives
// them: the directory part kept, in byte order of their UTF-8, names that
// begin with a dot only for a pattern that does; none when nothing matches.
std::vector<std::string> expand_wildcard(const std::wstring& pattern) {
  std::vector<std::string> names;
  const std::size_t cut = pattern.find_last_of(L"/\\:");
  const std::wstring dir = cut == std::wstring::npos ? std::wstring() : pattern.substr(0, cut + 1);
  if (dir.find_first_of(L"*?") != std::wstring::npos) return names;  // only the last part
  const bool dot_names = pattern.size() > dir.size() && pattern[dir.size()] == L'.';
  WIN32_FIND_DATAW found;
  const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L".." || (name.starts_with(L".") && !dot_names)) continue;
    names.push_back(narrow(dir + std::wstring(name)));
  } while (::FindNextFileW(h, &found) != 0);
  ::FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> command_line(int, char**) {
  // Read as UTF-16, so any name arrives whole, and split as the C runtime
  // splits it for every Windows program. cmd and PowerShell hand a wildcard
  // over as typed; like a POSIX shell, an unquoted one that matches names
  // becomes those names (the program's own name excepted).
  std::vector<std::string> out;
  bool first = true;
  for (const Argument& arg : split_command_line(::GetCommandLineW())) {
    if (!first && !arg.quoted && arg.text.find_first_of(L"*?") != std::wstring::npos) {
      std::vector<std::string> names = expand_wildcard(arg.text);
      if (!names.empty()) {
        out.insert(out.end(), names.begin(), names.end());
        continue;
      }
    }
    out.push_back(narrow(arg.text));
    first = false;
  }
  return out;
}

SystemError last_error() { return static_cast<SystemError>(::GetLastError()); }

bool is_missing(SystemError error) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:  // a name no file can have, such as one holding '*'
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return true;
    default:
      return false;
  }
}

std::string describe(SystemError error) {
  // The failures a run meets most are told in the words the POSIX build
  // uses, so that messages (and the scripts that read them) are the same on
  // every system; any other in Windows' own words.
  switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_DIRECTORY:
      return "Is a directory";
    case ERROR_FILENAME_EXCED_RANGE:
      return "File name too long";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_NOT_SAME_DEVICE:
      return "Invalid cross-device link";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "Too many levels of symbolic links";
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
      return "Input/output error";
    case ERROR_SHARING_VIOLATION:
      // An editor or an indexer holds the file open without letting it be
      // renamed: say so in words a user of the system knows.
      return "in use by another program";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Cannot allocate memory";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(static_cast<DWORD>(error));
  std::wstring_view words(text, n);
  // The system's sentence ends in a full stop and CR LF; a message line
  // has neither.
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                            words.back() == L' ' || words.back() == L'.')) {
    words.remove_suffix(1);
  }
  std::string out = narrow(words);
  ::LocalFree(text);
  return out;
}

const SystemError kNoSuchFile = ERROR_FILE_NOT_FOUND;
const SystemError kIsADirectory = ERROR_DIRECTORY;  // "The directory name is invalid"
const SystemError kLinkLoop = ERROR_CANT_RESOLVE_FILENAME;
const SystemError kIoError = ERROR_READ_FAULT;
const SystemError kNoSpace = ERROR_DISK_FULL;
const SystemError kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;

long read_some(FileHandle file, unsigned char* buffer, std::size_t capacity) {
  DWORD got = 0;
  const auto want = static_cast<DWORD>(capacity < kMaxTransfer ? capacity : kMaxTransfer);
  if (::ReadFile(handle_of(file), buffer, want, &got, nullptr) != 0) return static_cast<long>(got);
  // The writing end of a pipe has gone: that is the end of the input.
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

long read_at(FileHandle file, unsigned char* buffer, std::size_t capacity, std::uint64_t offset) {
  // A read at an offset moves the file position on Windows (unlike pread),
  // so the position the sequential reads are at is put back afterwards.
  const HANDLE h = handle_of(file);
  LARGE_INTEGER here{};
  const LARGE_INTEGER none{};
  if (::SetFilePointerEx(h, none, &here, FILE_CURRENT) == 0) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const auto want = static_cast<DWORD>(capacity < kMaxTransfer ? capacity : kMaxTransfer);
  long result;
  if (::ReadFile(h, buffer, want, &got, &at) != 0) {
    result = static_cast<long>(got);
  } else {
    result = ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  if (::SetFilePointerEx(h, here, nullptr, FILE_BEGIN) == 0) return -1;
  return result;
}

bool write_all(FileHandle file, const unsigned char* data, std::size_t size) {
  while (size != 0) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
    if (::WriteFile(handle_of(file), data, want, &put, nullptr) == 0 || put == 0) return false;
    data += put;
    size -= put;
  }
  return true;
}

bool empty_file(FileHandle file) {
  const LARGE_INTEGER zero{};
  return ::SetFilePointerEx(handle_of(file), zero, nullptr, FILE_BEGIN) != 0 &&
         ::SetEndOfFile(handle_of(file)) != 0;
}

bool rewind_file(FileHandle file) {
  const LARGE_INTEGER zero{};
  return ::SetFilePointerEx(handle_of(file), zero, nullptr, FILE_BEGIN) != 0;
}

void will_read_sequentially(FileHandle) {
  // Asked for when the file is opened (FILE_FLAG_SEQUENTIAL_SCAN).
}

bool close_file(FileHandle file) { return ::CloseHandle(handle_of(file)) != 0; }

FileHandle duplicate_file(FileHandle file) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (::DuplicateHandle(::GetCurrentProcess(), handle_of(file), ::GetCurrentProcess(), &copy, 0,
                        FALSE, DUPLICATE_SAME_ACCESS) == 0) {
    return kNoFile;
  }
  return file_of(copy);
}

namespace {

// The FileIdInfo class of GetFileInformationByHandleEx and its answer
// (Windows 8 and later), which the headers give only to builds for those.
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdInfo {
  ULONGLONG volume;
  BYTE id[16];
};

void append_hex(std::wstring& out, const BYTE* bytes, std::size_t n) {
  constexpr wchar_t kDigits[] = L"0123456789abcdef";
  for (std::size_t i = n; i-- > 0;) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

// The open file's identity as text: its volume's serial number and its file
// ID, the 128-bit one where the system has it (ReFS needs all of it), the
// 64-bit index otherwise. Empty when the system tells neither. A share
// whose server gives no serial number still gives each file an ID.
std::wstring file_identity(HANDLE h) {
  std::wstring out;
  FileIdInfo id{};
  if (::GetFileInformationByHandleEx(h, kFileIdInfo, &id, sizeof id) != 0) {
    append_hex(out, reinterpret_cast<const BYTE*>(&id.volume), sizeof id.volume);
    out += L'-';
    append_hex(out, id.id, sizeof id.id);
    return out;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info) == 0) return out;
  const std::uint64_t volume = info.dwVolumeSerialNumber;
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  append_hex(out, reinterpret_cast<const BYTE*>(&volume), sizeof volume);
  out += L'-';
  append_hex(out, reinterpret_cast<const BYTE*>(&index), sizeof index);
  return out;
}

}  // namespace

FileHandle lock_for_swap(FileHandle file) {
  // A lock on the file itself would have to be held over its renames; the
  // lock is a mutex named after the file instead. Global first, so runs in
  // other sessions (a service, a remote desktop) take the same one; Local
  // where the session may not make it, or another user's run made it with
  // rights of its own (then the two runs are not kept apart, as before).
  const std::wstring id = file_identity(handle_of(file));
  if (id.empty()) return kNoFile;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Global\\voke-swap-" + id).c_str());
  if (mutex == nullptr) {
    mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\voke-swap-" + id).c_str());
  }
  if (mutex == nullptr) return kNoFile;
  // A run that ended holding it (killed mid-swap) leaves it abandoned,
  // which gives it to the next: whatever renames it did, the checks
  // before each rename see.
  const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return kNoFile;
  }
  return reinterpret_cast<FileHandle>(mutex);
}

void unlock_swap(FileHandle lock) {
  ::ReleaseMutex(handle_of(lock));
  ::CloseHandle(handle_of(lock));
}

bool file_status(FileHandle file, FileStatus& status) {
  return by_handle_status(handle_of(file), status);
}

bool handle_is_file(FileHandle file, const FileStatus& status) {
  FileStatus st;
  return file != kNoFile && by_handle_status(handle_of(file), st) && st.regular &&
         same_file(st, status);
}

bool unchanged_since(FileHandle file, const FileStatus& status) {
  FileStatus now;
  // The read-only attribute too: a file made read-only during the run must
  // not come back writable. (Not the change time: NTFS may move it when a
  // file is only read, as it records the access.)
  // Its owner and access list too, where they were read as it was opened: a
  // file closed to others during the run must not come back open.
  return by_handle_status(handle_of(file), now) && now.size == status.size &&
         now.modified == status.modified && now.mode == status.mode &&
         (status.security == 0 || security_fingerprint(handle_of(file)) == status.security);
}

FileHandle open_regular_for_reading(const std::string& name) {
  if (names_windows_device(name)) return kNoFile;
  const HANDLE h = ::CreateFileW(wide(name).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  FileStatus st;
  if (::GetFileType(h) != FILE_TYPE_DISK || !by_handle_status(h, st) || !st.regular) {
    ::CloseHandle(h);
    return kNoFile;
  }
  return file_of(h);
}

bool readable_file(const std::string& name) {
  const FileHandle file = open_regular_for_reading(name);
  if (file == kNoFile) return false;
  close_file(file);
  return true;
}

const char* environment(const char* name) {
  // The C runtime's copy, in the ANSI code page: the names asked for are
  // plain ASCII settings.
  return std::getenv(name);
}

unsigned available_processors() {
  // The processors of the process's affinity mask (start /affinity, a job
  // object), as taskset is obeyed on POSIX; all active ones otherwise.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    const int n = std::popcount(static_cast<std::uint64_t>(process));
    if (n > 0) return static_cast<unsigned>(n);
  }
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n == 0 ? 1 : static_cast<unsigned>(n);
}

// Windows has no small limit on handles.
std::size_t free_descriptors(std::size_t enough) { return enough; }

// Nor a limit on address space that a user sets for a shell.
std::size_t address_space_left() { return SIZE_MAX; }

std::size_t regular_file_size(FileHandle file) {
  const HANDLE h = handle_of(file);
  FileStatus st;
  if (::GetFileType(h) != FILE_TYPE_DISK || !by_handle_status(h, st) || !st.regular) return 0;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(h, &size) == 0 || size.QuadPart < 0) return 0;
  return static_cast<std::size_t>(size.QuadPart);
}

bool at_start(FileHandle file) {
  const HANDLE h = handle_of(file);
  if (::GetFileType(h) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER zero{};
  LARGE_INTEGER at{};
  return ::SetFilePointerEx(h, zero, &at, FILE_CURRENT) != 0 && at.QuadPart == 0;
}

bool flush_to_disk(FileHandle file) { return ::FlushFileBuffers(handle_of(file)) != 0; }

bool link_status(const std::string& name, FileStatus& status) {
  return status_of_path(wide(name), status, false);
}

SystemError name_status(const std::string& name, FileStatus& status) {
  if (!status_of_path(wide(name), status, true)) return last_error();
  return 0;
}

bool list_directory(const std::string& dir, std::vector<std::string>& names) {
  std::wstring pattern = wide(dir);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\' &&
      pattern.back() != L':') {
    pattern += L'\\';
  }
  pattern += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (::FindNextFileW(h, &found) != 0);
  ::FindClose(h);
  return true;
}

std::string stored_name(const std::string& path) {
  // A name without wildcards finds exactly that one entry, spelt as stored.
  if (path.find_first_of("*?") != std::string::npos) return path;
  WIN32_FIND_DATAW found;
  const HANDLE h = ::FindFirstFileExW(wide(path).c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return path;
  ::FindClose(h);
  const std::size_t cut = path.find_last_of(kPathSeparators);
  const std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  return dir + narrow(found.cFileName);
}

Directory::~Directory() {
  if (handle != kNoFile) ::CloseHandle(handle_of(handle));
}

bool open_directory(const std::string& path, Directory& dir) {
  // Without delete sharing nobody can rename or remove the directory while
  // it is held; the files in it stay free to come and go.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FileStatus st;
  if (!by_handle_status(h, st) || !st.directory) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_DIRECTORY);
    return false;
  }
  dir.handle = file_of(h);
  dir.path = path;
  return true;
}

bool open_subdirectory(const Directory& parent, const std::string& name, Directory& dir) {
  // The parent is held without delete sharing, so its path still leads to
  // it; the reparse point itself is opened, never what it leads to.
  const HANDLE h =
      ::CreateFileW(path_in(parent, name).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FileStatus st;
  if (!by_handle_status(h, st) || st.link || !st.directory) {
    ::CloseHandle(h);
    ::SetLastError(st.link ? static_cast<DWORD>(kLinkLoop) : ERROR_DIRECTORY);
    return false;
  }
  dir.handle = file_of(h);
  dir.path = narrow(path_in(parent, name));
  return true;
}

bool read_directory(const Directory& dir, std::vector<DirEntry>& entries) {
  // The directory is held without delete sharing: its path is still its own.
  std::wstring pattern = wide(dir.path);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\' &&
      pattern.back() != L':') {
    pattern += L'\\';
  }
  pattern += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE h = ::FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = found.dwFileAttributes;
    EntryKind kind = EntryKind::regular;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      kind = EntryKind::link;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = EntryKind::directory;
    } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      kind = EntryKind::other;
    }
    entries.push_back(DirEntry{narrow(name), kind});
  } while (::FindNextFileW(h, &found) != 0);
  const DWORD error = ::GetLastError();
  ::FindClose(h);
  ::SetLastError(error);
  return error == ERROR_NO_MORE_FILES;
}

bool same_file_system(const Directory& a, const Directory& b) {
  FileStatus sa;
  FileStatus sb;
  return by_handle_status(handle_of(a.handle), sa) && by_handle_status(handle_of(b.handle), sb) &&
         sa.device == sb.device;
}

FileHandle open_input_at(const Directory& dir, const std::string& name, FileStatus& status, bool,
                         bool follow) {
  // Others may read and write the file meanwhile, as on POSIX, and rename or
  // delete it: the checks before the swap find that out. A directory opens
  // too (backup semantics), so it is told apart as on POSIX.
  const HANDLE h =
      ::CreateFileW(path_in(dir, name).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS |
                        (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                    nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    // A device (NUL, CON, COM1) or a pipe: no file information, and no
    // regular file; it can still be read as a stream.
    status = FileStatus{};
    return file_of(h);
  }
  if (!by_handle_status(h, status)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    ::SetLastError(error);
    return kNoFile;
  }
  if (!follow && status.link) {
    // The reparse point itself was opened: the name is a link.
    ::CloseHandle(h);
    ::SetLastError(static_cast<DWORD>(kLinkLoop));
    return kNoFile;
  }
  if (status.regular) status.security = security_fingerprint(h);
  return file_of(h);
}

bool status_at(const Directory& dir, const std::string& name, FileStatus& status, bool follow) {
  return status_of_path(path_in(dir, name), status, follow);
}

FileHandle create_locked_temp(const Directory& dir, const std::string& name,
                              const FileStatus& input, bool& created, std::string& why,
                              Interrupts* interrupts, int& key) {
  created = false;
  TempRegistration registration(interrupts, key);
  const std::wstring path = path_in(dir, name);
  for (unsigned attempt = 0;; ++attempt) {
    // Shared with nobody but a rename: while this handle (or a duplicate)
    // is open, a second run's open fails with a sharing violation and it
    // waits, and the file can still be renamed into the input's place.
    // Never truncated on open: what it holds is emptied only once it is
    // known to be a temp of this user's own.
    // WRITE_DAC gives it the input's access list: its maker always gets
    // it; a leftover temp whose list denies it is opened without.
    constexpr DWORD kAccess =
        GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = INVALID_HANDLE_VALUE;
    {
      // Made and registered in one step as far as the control handler can
      // see: one that ran in between would end the run and leave the file.
      std::shared_lock<SwapLock> registering;
      if (interrupts != nullptr) registering = std::shared_lock(interrupts->lock);
      h = ::CreateFileW(path.c_str(), kAccess, FILE_SHARE_DELETE, nullptr, CREATE_NEW, kFlags,
                        nullptr);
      FileStatus made_file;
      if (h != INVALID_HANDLE_VALUE && by_handle_status(h, made_file)) {
        registration.add_held(dir, name, made_file);
      }
    }
    const bool made = h != INVALID_HANDLE_VALUE;
    if (!made && ::GetLastError() == ERROR_FILE_EXISTS) {
      h = ::CreateFileW(path.c_str(), kAccess, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, kFlags,
                        nullptr);
      if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
        h = ::CreateFileW(path.c_str(), kAccess & ~DWORD{WRITE_DAC}, FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, kFlags, nullptr);
      }
      if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND) continue;
    }
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() != ERROR_SHARING_VIOLATION) {
        const DWORD error = ::GetLastError();
        FileStatus named;
        // A directory at the name is told as POSIX tells it.
        why = describe(status_of_path(path, named, false) && named.directory
                           ? static_cast<SystemError>(ERROR_DIRECTORY)
                           : static_cast<SystemError>(error));
        ::SetLastError(error);
        return kNoFile;
      }
      // Held by another run until its swap is done, or open elsewhere: wait,
      // unless the name is one that would be refused anyway (the input
      // itself, held open by this very run, would never come free).
      FileStatus named;
      if (status_of_path(path, named, false) &&
          (!named.regular || named.links > 1 || same_file(named, input))) {
        why = !named.regular          ? "something other than a regular file has that name"
              : same_file(named, input) ? "it is the input itself"
                                        : "a file with other names (hard links) has that name";
        ::SetLastError(ERROR_FILE_EXISTS);
        return kNoFile;
      }
      pause_briefly(attempt);
      continue;
    }
    FileStatus held;
    // A link, a directory, a second name of another file (a hard link to
    // the input, say), the input itself, or a file of another user's must
    // never be emptied.
    why.clear();
    if (!by_handle_status(h, held)) {
      why = describe(last_error());
    } else if (const char* refusal = temp_refusal(held, owned_by_user(h), input)) {
      why = refusal;
    }
    if (!why.empty()) {
      if (made) delete_on_close(h);
      registration.forget();
      ::CloseHandle(h);
      ::SetLastError(ERROR_FILE_EXISTS);
      return kNoFile;
    }
    if (held.size != 0 && !empty_file(file_of(h))) {
      const DWORD error = ::GetLastError();
      why = describe(static_cast<SystemError>(error));
      if (made) delete_on_close(h);
      registration.forget();
      ::CloseHandle(h);
      ::SetLastError(error);
      return kNoFile;
    }
    created = made;
    return file_of(h);
  }
}

bool restore_set_id_bits(FileHandle, const FileStatus&, std::string&) {
  return true;  // no set-id bits
}

bool keep_owner_and_permissions(FileHandle out, FileHandle in, const FileStatus& status,
                                const FileStatus&, std::string& why) {
  if (!keep_security(handle_of(out), handle_of(in), why)) return false;
  // What Windows keeps of a file's permissions besides is its read-only
  // attribute, and the hidden and system attributes say how it is shown:
  // the new file takes all three from the input.
  FILE_BASIC_INFO info{};
  FILE_BASIC_INFO input{};
  if (::GetFileInformationByHandleEx(handle_of(out), FileBasicInfo, &info, sizeof info) == 0 ||
      ::GetFileInformationByHandleEx(handle_of(in), FileBasicInfo, &input, sizeof input) == 0) {
    why = "cannot read the new file's attributes: " + describe(last_error());
    return false;
  }
  const bool read_only = (status.mode & 0222) == 0;
  constexpr DWORD kShown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const DWORD before = info.FileAttributes;
  DWORD wanted = read_only ? (before | FILE_ATTRIBUTE_READONLY)
                           : (before & ~DWORD{FILE_ATTRIBUTE_READONLY});
  wanted = (wanted & ~kShown) | (input.FileAttributes & kShown);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (wanted == before) return true;
  info.FileAttributes = wanted;
  if (::SetFileInformationByHandle(handle_of(out), FileBasicInfo, &info, sizeof info) == 0) {
    why = "cannot set the new file's attributes: " + describe(last_error());
    return false;
  }
  return true;
}

bool rename_no_replace(const Directory& from_dir, const std::string& from,
                       const Directory& to_dir, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, as it should.
  return ::MoveFileExW(path_in(from_dir, from).c_str(), path_in(to_dir, to).c_str(), 0) != 0;
}

bool rename_replacing(const Directory& dir, const std::string& from, const std::string& to) {
  const std::wstring wfrom = path_in(dir, from);
  const std::wstring wto = path_in(dir, to);
  if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  // An older backup of a read-only file is read-only itself, which Windows
  // won't replace; POSIX replaces it all the same, and so does this.
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = ::GetFileAttributesW(wto.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::SetLastError(ERROR_DIRECTORY);  // as POSIX says it: a directory is in the way
    return false;
  }
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !set_read_only(wto, false)) {
    ::SetLastError(open_elsewhere(wto) ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED);
    return false;
  }
  if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  const DWORD error = ::GetLastError();
  set_read_only(wto, true);
  ::SetLastError(error == ERROR_ACCESS_DENIED && open_elsewhere(wto) ? ERROR_SHARING_VIOLATION
                                                                     : error);
  return false;
}

void remove_if_same(const Directory& dir, const std::string& name, const FileStatus& file) {
  if (!name_is(dir, name, file)) return;
  const std::wstring path = path_in(dir, name);
  if (::DeleteFileW(path.c_str()) != 0) return;
  // A read-only file is removed as on POSIX, where its mode doesn't matter.
  if (::GetLastError() == ERROR_ACCESS_DENIED && set_read_only(path, false) &&
      ::DeleteFileW(path.c_str()) == 0) {
    set_read_only(path, true);
  }
}

FileHandle create_unique_temp(const Directory& dir, const std::string& stem, std::string& name) {
  TempNames names(std::uint64_t{::GetCurrentProcessId()});
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = names.next(stem);
    // CREATE_NEW: a name that exists, a link included, is never opened.
    const HANDLE h = ::CreateFileW(
        path_in(dir, name).c_str(),
        GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC,
        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return file_of(h);
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return kNoFile;
    }
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return kNoFile;
}

bool sync_directory(const Directory&) {
  // NTFS puts a rename in its journal; a directory cannot be flushed by a
  // handle that only lists it.
  return true;
}

bool remove_at(const Directory& dir, const std::string& name) {
  return ::DeleteFileW(path_in(dir, name).c_str()) != 0;
}

FileHandle create_unnamed_temp() {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  std::wstring where = n == 0 || n > MAX_PATH ? std::wstring(L".") : std::wstring(dir, n);
  wchar_t name[MAX_PATH + 1];
  if (::GetTempFileNameW(where.c_str(), L"vok", 0, name) == 0) return kNoFile;
  // Gone as soon as it is closed, and kept in memory while the cache lasts.
  const HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(name);
    ::SetLastError(error);
    return kNoFile;
  }
  return file_of(h);
}

std::string resolved_path(const std::string& name) {
  const std::wstring wname = wide(name);
  const DWORD n = ::GetFullPathNameW(wname.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(wname.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return {};
  full.resize(got);
  FileStatus st;
  if (!status_of_path(full, st, true)) return {};
  return narrow(full);
}

std::string follow_links(const std::string& name) {
  // The system follows links (and junctions) as it opens a name.
  return name;
}

std::string current_directory() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return ".";
  std::wstring path(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, path.data());
  if (got == 0 || got >= n) return ".";
  path.resize(got);
  return narrow(path);
}

FileHandle standard_input() { return file_of(::GetStdHandle(STD_INPUT_HANDLE)); }
FileHandle standard_output() { return file_of(::GetStdHandle(STD_OUTPUT_HANDLE)); }
FileHandle standard_error() { return file_of(::GetStdHandle(STD_ERROR_HANDLE)); }

bool is_terminal(FileHandle file) {
  DWORD mode = 0;
  return file != kNoFile && ::GetConsoleMode(handle_of(file), &mode) != 0;
}

bool output_takes_utf8(FileHandle out) {
  return (is_terminal(out) ? ::GetConsoleOutputCP() : ::GetACP()) == CP_UTF8;
}

namespace {

// The console's control handler takes no context of its own, so the number
// of swaps under way and the process's one Interrupts object are the things
// this file keeps: the counterpart of the signal mask and of the signal
// thread, which are process-wide on POSIX too.
std::atomic<int> swaps_under_way{0};
std::atomic<Interrupts*> the_interrupts{nullptr};

BOOL WINAPI wait_for_the_swap(DWORD) {
  // The system runs this on a thread of its own: keeping it here holds the
  // event off until the swap is done; FALSE then hands it to the next
  // handler, which ends the process as the interrupt would have.
  while (swaps_under_way.load() != 0) ::Sleep(1);
  return FALSE;
}

}  // namespace

// Reaches the private parts of the one Interrupts object from the control
// handler.
struct InterruptsAccess {
  static BOOL WINAPI end_the_run(DWORD event) {
    Interrupts* interrupts = the_interrupts.load();
    if (interrupts == nullptr) return FALSE;
    // Waits for a swap in progress, which then has nothing left to remove.
    const std::lock_guard<SwapLock> held(interrupts->lock);
    if (interrupts->stopping_) return FALSE;
    interrupts->remove_temps();
    // The status a console program ends with at Ctrl-C or Ctrl-Break.
    ::ExitProcess(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 0xC000013AU : 1U);
  }
};

Interrupts::Interrupts() {
  Interrupts* none = nullptr;
  if (the_interrupts.compare_exchange_strong(none, this) &&
      ::SetConsoleCtrlHandler(InterruptsAccess::end_the_run, TRUE) != 0) {
    active_ = true;
  }
}

Interrupts::~Interrupts() {
  if (!active_) return;
  {
    const std::lock_guard<SwapLock> held(lock);
    stopping_ = true;
  }
  ::SetConsoleCtrlHandler(InterruptsAccess::end_the_run, FALSE);
  the_interrupts.store(nullptr);
}

void Interrupts::wait_for_signals() {
  // Windows calls the control handler instead.
}

// The control handler runs on a thread the system makes: nothing waits.
void Interrupts::poll() {}

void Interrupts::end_by(int signal_number) { ::ExitProcess(static_cast<UINT>(signal_number)); }

InterruptHold::InterruptHold() : saved_{} {
  if (swaps_under_way.fetch_add(1) == 0) ::SetConsoleCtrlHandler(wait_for_the_swap, TRUE);
}

InterruptHold::~InterruptHold() {
  if (swaps_under_way.fetch_sub(1) == 1) ::SetConsoleCtrlHandler(wait_for_the_swap, FALSE);
}

// The console's control handler waits for the swap in progress and removes
// the registered temporary files itself, so nothing is held off here.
StopSignals::StopSignals() = default;

StopSignals::~StopSignals() = default;

int StopSignals::pending() { return 0; }

void die_of_signal(int) {
  // The status a console program ends with at Ctrl-C.
  ::ExitProcess(0xC000013AU);
}

}  // namespace voke
