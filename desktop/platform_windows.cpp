// The launcher's platform on Windows: the session-local named mutex,
// message boxes, top-level window enumeration and activation, the registry
// look-up of Edge, process creation with hidden-process options, the default
// browser through the shell, and console control events.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop/launcher.h"
#include "desktop/platform.h"

namespace velotrasan::desktop {

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call, given no buffer, returns the number of
// wide characters needed, and the second fills a string of exactly that size. An empty text
// returns at once without calling the converter.
std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The same two-pass conversion in the other direction, from UTF-16 to UTF-8; the first call
// returns the byte count.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// Reads the thread's last error code, so it must run right after the failing call, before any
// other API call can overwrite that code.
std::string last_error_text(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// One argument of a command line, quoted so that the C runtime of the
// started program splits it back into the same text.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  // A space goes before every argument except the first.
  if (!line.empty()) line += L' ';
  // An argument with no whitespace or quote is copied as it is; an empty argument is still quoted,
  // so it arrives as an empty argument rather than vanishing.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  // Backslashes are only counted, because how they are written depends on whether a quote follows
  // them.
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // n backslashes before a quote become 2n+1 followed by the quote: the text a\"b becomes
      // a\\\"b, which the runtime reads back as one backslash and a literal quote.
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
      backslashes = 0;
    } else {
      // Backslashes not followed by a quote are literal and are copied unchanged.
      line.append(backslashes, L'\\');
      line += c;
      backslashes = 0;
    }
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A stream counts as usable only when its descriptor maps to a real OS handle; _get_osfhandle
// gives -1 or -2 when there is none, and 0 is a null handle.
bool stream_is_usable(FILE* stream) {
  int fd = _fileno(stream);
  if (fd < 0) return false;
  intptr_t handle = _get_osfhandle(fd);
  return handle != -1 && handle != -2 && handle != 0;
}

// Owns the process handle from CreateProcessW and closes it in the destructor, whether or not wait
// was called.
class WindowsChild : public ChildProcess {
public:
  explicit WindowsChild(HANDLE process) : process_(process) {}
  ~WindowsChild() override { CloseHandle(process_); }
  int wait() override {
    WaitForSingleObject(process_, INFINITE);
    // If GetExitCodeProcess fails, the code stays 1.
    DWORD code = 1;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

private:
  HANDLE process_;
};

// The console handler is a plain function with no context argument, so the callback is reached
// through this global, which watch_termination_requests sets.
std::function<void()>* g_termination_callback = nullptr;

// The system calls this handler on a thread of its own; returning TRUE marks the event as handled,
// and FALSE passes it on to the next handler.
BOOL WINAPI console_control_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_termination_callback != nullptr) (*g_termination_callback)();
      return TRUE;
    default:
      return FALSE;
  }
}

class WindowsPlatform : public Platform {
public:
  // Dropping the platform releases the instance mutex.
  ~WindowsPlatform() override { release_instance_mutex(); }

  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  // CreateMutexW opens the existing object when another process already created the name, and
  // reports ERROR_ALREADY_EXISTS. That error is read at once, and true means another instance
  // holds the name; the handle is kept in both cases.
  bool create_instance_mutex(const std::string& name) override {
    HANDLE handle = CreateMutexW(nullptr, FALSE, widen(name).c_str());
    DWORD error = GetLastError();
    if (handle == nullptr) throw std::runtime_error(last_error_text("CreateMutexW"));
    mutex_ = handle;
    return error == ERROR_ALREADY_EXISTS;
  }

  // Closing the handle drops this process's reference; the named object lasts as long as any
  // process still holds a handle to it.
  void release_instance_mutex() override {
    if (mutex_ != nullptr) {
      CloseHandle(mutex_);
      mutex_ = nullptr;
    }
  }

  void show_message(const std::string& text, MessageIcon icon) override {
    UINT style = MB_OK | (icon == MessageIcon::Error ? MB_ICONERROR : MB_ICONINFORMATION);
    // MessageBoxW returns 0 when it cannot show the box, and only then does the text go to the
    // matching standard stream.
    if (MessageBoxW(nullptr, widen(text).c_str(), widen(APP_TITLE).c_str(), style) != 0) return;
    if (icon == MessageIcon::Error) {
      write_error_line(text);
    } else {
      write_output_line(text);
    }
  }

  void write_error_line(const std::string& text) override {
    if (stream_is_usable(stderr)) std::cerr << text << std::endl;
  }
  void write_output_line(const std::string& text) override {
    if (stream_is_usable(stdout)) std::cout << text << std::endl;
  }

  bool has_stdout() override { return stream_is_usable(stdout); }
  bool has_stderr() override { return stream_is_usable(stderr); }

  // Each standard stream without a usable handle is reopened in binary append mode on the log file
  // when one is given, otherwise on NUL; a stream that already works is left alone.
  void redirect_missing_streams(const std::optional<fs::path>& log_file) override {
    for (FILE* stream : {stdout, stderr}) {
      if (stream_is_usable(stream)) continue;
      FILE* reopened = nullptr;
      if (log_file) reopened = _wfreopen(log_file->wstring().c_str(), L"ab", stream);
      if (reopened == nullptr) reopened = _wfreopen(L"NUL", L"wb", stream);
      // The C runtime has no line buffering: write through instead.
      if (reopened != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    // The error flags of the iostreams are cleared so that later writes through cout and cerr are
    // not skipped.
    std::cout.clear();
    std::cerr.clear();
  }

  std::vector<WindowInfo> visible_windows() override {
    std::vector<WindowInfo> windows;
    // EnumWindows calls the lambda for each top-level window. The lambda captures nothing, so it
    // converts to the callback pointer, and the result vector travels through LPARAM.
    EnumWindows(
        [](HWND hwnd, LPARAM context) -> BOOL {
          auto* list = reinterpret_cast<std::vector<WindowInfo>*>(context);
          if (!IsWindowVisible(hwnd)) return TRUE;
          int length = GetWindowTextLengthW(hwnd);
          if (length <= 0) return TRUE;
          // The buffer gets one more character than the reported length to hold the terminating
          // null, and it is then shrunk to the count actually copied.
          std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
          int copied = GetWindowTextW(hwnd, title.data(), length + 1);
          if (copied <= 0) return TRUE;
          title.resize(static_cast<std::size_t>(copied));
          // The HWND is stored as a 64-bit integer so that code shared with other platforms can
          // hold it; is_window_open and bring_to_front turn it back into a handle.
          list->push_back({static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd)), narrow(title)});
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
  }

  bool is_window_open(std::uint64_t id) override {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
    // IsWindow checks that the handle still names a window; a hidden window counts as not open.
    return IsWindow(hwnd) && IsWindowVisible(hwnd);
  }

  void bring_to_front(std::uint64_t id) override {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
    // SW_RESTORE brings a minimised window back before it is made the foreground window.
    ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
  }

  std::vector<std::string> edge_registry_paths() override {
    // The default value of the App Paths key for msedge.exe holds the browser's path.
    static const wchar_t* KEY = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
    std::vector<std::string> values;
    // Both roots are read in both the 64-bit and 32-bit registry views, so up to four entries come
    // back, in this order and possibly repeated.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_64KEY), static_cast<REGSAM>(KEY_WOW64_32KEY)}) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, KEY, 0, KEY_READ | view, &key) != ERROR_SUCCESS) continue;
        DWORD type = 0;
        DWORD size = 0;
        // The first query passes no buffer and only returns the value's type and its size in
        // bytes.
        if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
          // The buffer is the byte size divided by two, plus one character, so the text still ends
          // in a null when the stored value has no terminator.
          std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
          DWORD read = size;
          if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &read) ==
              ERROR_SUCCESS) {
            // The value is cut at its first null; an empty value is skipped.
            value.resize(wcsnlen(value.c_str(), value.size()));
            if (!value.empty()) values.push_back(narrow(value));
          }
        }
        RegCloseKey(key);
      }
    }
    return values;
  }

  std::string resolve_path(const std::string& path) override {
    std::error_code ec;
    // The path is widened first so that it is read as UTF-8 rather than in the ANSI code page; on
    // error the input comes back unchanged.
    fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(widen(path)), ec), ec);
    return ec ? path : narrow(resolved.wstring());
  }

  bool is_file(const std::string& path) override {
    std::error_code ec;
    return fs::is_regular_file(fs::path(widen(path)), ec);
  }

  std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv,
                                              const HiddenProcessOptions& options) override {
    // CreateProcessW needs at least the program name on the command line.
    if (argv.empty()) throw std::invalid_argument("empty command line");
    std::wstring command_line;
    for (const std::string& argument : argv) append_quoted(command_line, widen(argument));

    // Standard streams on the null device; these two handles are the only
    // ones the new process inherits.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Both NUL handles are created inheritable, and the attribute list below limits inheritance to
    // exactly these two.
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr);
    HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr);
    if (null_in == INVALID_HANDLE_VALUE || null_out == INVALID_HANDLE_VALUE) {
      if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
      if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
      throw std::runtime_error(last_error_text("CreateFileW(NUL)"));
    }
    SIZE_T list_size = 0;
    // This first call only reports the buffer size the attribute list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_buffer(list_size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    HANDLE inherited[2] = {null_in, null_out};
    // When the list cannot be built, the process is started with no handle inheritance and without
    // EXTENDED_STARTUPINFO_PRESENT.
    bool list_ready = InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in;
    startup.StartupInfo.hStdOutput = null_out;
    // Standard output and standard error share the same NUL handle.
    startup.StartupInfo.hStdError = null_out;
    if (options.use_show_window) {
      startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
      startup.StartupInfo.wShowWindow = static_cast<WORD>(options.show_state);
    }
    startup.lpAttributeList = list_ready ? list : nullptr;

    PROCESS_INFORMATION info{};
    // A mutable buffer is passed because CreateProcessW may write into the command-line text.
    BOOL created = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, list_ready ? TRUE : FALSE,
                                  options.creation_flags | (list_ready ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                  nullptr, nullptr, &startup.StartupInfo, &info);
    // The error text is taken before the cleanup calls below, which could overwrite the last
    // error.
    std::string failure = created ? std::string() : last_error_text("CreateProcessW");
    if (list_ready) DeleteProcThreadAttributeList(list);
    // The parent's copies of the NUL handles are closed; the child holds its own inherited copies.
    CloseHandle(null_in);
    CloseHandle(null_out);
    if (!created) throw std::runtime_error(failure);
    // The thread handle is not needed, and ownership of the process handle passes to WindowsChild.
    CloseHandle(info.hThread);
    return std::make_unique<WindowsChild>(info.hProcess);
  }

  void open_default_browser(const std::string& url) override {
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value greater than 32; any smaller value is an error
    // code.
    if (result <= 32) throw std::runtime_error("ShellExecuteW failed (code " + std::to_string(result) + ")");
  }

  void watch_termination_requests(std::function<void()> on_request) override {
    // A function-local static keeps the callback alive for the life of the process, since the
    // handler can run long after this call returns; a later call replaces it.
    static std::function<void()> callback;
    callback = std::move(on_request);
    g_termination_callback = &callback;
    SetConsoleCtrlHandler(console_control_handler, TRUE);
  }

private:
  // Null while no instance mutex is held.
  HANDLE mutex_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> make_system_platform() { return std::make_unique<WindowsPlatform>(); }

void set_current_thread_name(const std::string& name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set_description =
      reinterpret_cast<SetThreadDescriptionFn>(GetProcAddress(kernel, "SetThreadDescription"));
  if (set_description != nullptr) set_description(GetCurrentThread(), widen(name).c_str());
}

}  // namespace velotrasan::desktop

#endif  // _WIN32
