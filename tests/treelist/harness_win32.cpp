// Child processes, file times and sizes through the Win32 API, as a Windows user's tools would.
#include "harness.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace harness {

namespace {

// Reads until ReadFile fails, which it does once the last write end of the pipe is closed.
// `reads`, when given, gets the byte count of each read in order, so its sum is the length of the
// returned text.
std::string read_all(HANDLE handle, std::vector<std::size_t>* reads = nullptr)
{
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        out.append(buffer, got);
        if (reads)
            reads->push_back(got);
    }
    return out;
}

// The test's environment with `changes` applied, as a block for CreateProcess.
std::string environment_block(const std::map<std::string, std::string>& changes)
{
    // Going through a map lets a change replace the inherited value of the same name instead of
    // adding a second one.
    std::map<std::string, std::string> vars;
    char* strings = GetEnvironmentStringsA();
    for (const char* p = strings; *p; p += std::strlen(p) + 1) {
        const std::string var = p;
        // The search starts at 1 because Windows keeps entries such as `=C:=C:\dir`, whose name
        // itself begins with an equals sign.
        const auto eq = var.find('=', 1);
        if (eq != std::string::npos)
            vars[var.substr(0, eq)] = var.substr(eq + 1);
    }
    FreeEnvironmentStringsA(strings);
    for (const auto& change : changes)
        vars[change.first] = change.second;
    std::string block;
    for (const auto& var : vars)
        block += var.first + "=" + var.second + '\0';
    // Each variable ends with a zero and one more zero ends the block: A=1 and B=2 give
    // `A=1\0B=2\0\0`.
    return block + '\0';
}

// Shared course of a run: makes the pipes, lets `start` create the process with their write ends
// and the environment block, then collects both outputs and the exit code. `start` returns whether
// the process exists and fills `process`, whose handles are closed here.
template <typename Start>
child_result run_with_pipes(const child_options& options, Start start)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // Both ends of a pipe are created inheritable, but the child should get the write ends alone.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    const std::string env = environment_block(options.env_set);
    PROCESS_INFORMATION process{};
    const bool started = start(out_write, err_write, env, process);
    // The child has its own copies by now; with these still open, read_all would never come to an
    // end.
    CloseHandle(out_write);
    CloseHandle(err_write);
    child_result result;
    if (!started) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        throw std::runtime_error("CreateProcess failed: " + std::to_string(GetLastError()));
    }
    // Standard error is drained on its own thread, because a child filling that pipe while only
    // standard output is read would block for good. The two threads write different members of
    // `result`, and the join comes before it is returned.
    std::thread err_reader([&] { result.err = read_all(err_read); });
    result.out = read_all(out_read, &result.out_reads);
    err_reader.join();
    // The outputs can end before the process does, and until then its exit code would read as
    // STILL_ACTIVE.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    result.exit_code = static_cast<int>(code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(out_read);
    CloseHandle(err_read);
    return result;
}

std::wstring widen(const std::string& text)
{
    // The length -1 makes the count include the closing zero, so "abc" gives 4 and an empty text
    // 1; pop_back takes that zero off again.
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], size);
    out.pop_back();
    return out;
}

// Fixtures go past MAX_PATH at the limits; the long form lifts that for the test's own calls.
std::wstring long_form(const std::string& path)
{
    // This prefix also turns off the system's path clean-up, so `path` must be absolute and use
    // backslashes.
    return L"\\\\?\\" + widen(path);
}

} // namespace

child_result run_raw(const std::string& program, const std::string& arguments, const child_options& options)
{
    return run_with_pipes(options, [&](HANDLE out, HANDLE err, const std::string& env,
                                       PROCESS_INFORMATION& process) {
        // The arguments go in unquoted and unescaped, so a test can pass a stray quote or odd
        // spacing to the child as it stands.
        std::string command = "\"" + program + "\"" + (arguments.empty() ? "" : " " + arguments);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out;
        startup.hStdError = err;
        // Handle inheritance must be on for the child to get the pipe ends named in `startup`. An
        // empty cwd becomes null, which means the test's own directory.
        return CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0,
                              const_cast<char*>(env.c_str()),
                              options.cwd.empty() ? nullptr : options.cwd.c_str(), &startup, &process) != 0;
    });
}

child_result run_raw_wide(const std::string& program, const std::wstring& arguments,
                          const child_options& options)
{
    return run_with_pipes(
        options, [&](HANDLE out, HANDLE err, const std::string& env, PROCESS_INFORMATION& process) {
            std::wstring command = L"\"" + widen(program) + L"\" " + arguments;
            // Copied character by character, since widen stops at the first zero and would keep
            // only the first variable.
            std::wstring wide_env(env.begin(), env.end());
            std::wstring cwd = widen(options.cwd);
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdOutput = out;
            startup.hStdError = err;
            // CreateProcessW may write into the command line, hence the buffer of its own; the
            // flag says that the environment block is wide.
            return CreateProcessW(widen(program).c_str(), &command[0], nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT, &wide_env[0],
                                  cwd.empty() ? nullptr : cwd.c_str(), &startup, &process) != 0;
        });
}

int run_unix(const std::string& command_line)
{
    // Wine does not report when a Unix process ends, so the command leaves its exit status in a
    // file of its own as its last act, and that file is waited for.
    static int serial = 0;
    // The process id and the serial number keep the marker files of parallel test processes and of
    // successive calls apart.
    const std::string done = "/tmp/treelist-unix-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++serial);
    // The status is written under a temporary name and then moved, so the wait below cannot find
    // the file present but still empty. The command stands inside double quotes and must not bring
    // bare ones of its own.
    std::string command = "/bin/sh -c \"" + command_line + "; echo $? >" + done + ".tmp; mv " + done +
                          ".tmp " + done + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        throw std::runtime_error("cannot start " + command_line);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const std::string marker = "Z:" + done;
    // Tries 6000 times, 10 ms apart, so it gives up after a minute at the earliest; a missing file
    // just fails the extraction.
    for (int waited = 0; waited < 60000; waited += 10) {
        std::ifstream in(marker);
        int status = -1;
        if (in >> status) {
            // Closed first, because an open file can keep Windows from deleting it.
            in.close();
            DeleteFileA(marker.c_str());
            return status;
        }
        Sleep(10);
    }
    throw std::runtime_error("no end seen of " + command_line);
}

// Drops the drive and turns the slashes: `Z:\tmp\a` becomes `/tmp/a`. Any other drive, or a path
// without one, throws.
std::string unix_path(const std::string& windows_path)
{
    if (windows_path.size() < 2 || (windows_path[0] != 'Z' && windows_path[0] != 'z') ||
        windows_path[1] != ':')
        throw std::runtime_error("not a path on Z: " + windows_path);
    std::string out = windows_path.substr(2);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

void set_last_write_utc(const std::string& path, const entry& e)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory could not be opened, and fixture entries can
    // be directories.
    HANDLE file = CreateFileW(long_form(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    // FILETIME counts 100 ns steps from 1601, so the seconds between 1601 and 1970 are added
    // first: Unix time 0 gives 116444736000000000.
    const auto ticks = static_cast<std::uint64_t>((unix_seconds(e) + 11644473600LL) * 10000000LL);
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const bool done = SetFileTime(file, nullptr, nullptr, &time) != 0;
    CloseHandle(file);
    if (!done)
        throw std::runtime_error("cannot set the time of " + path);
}

void set_size(const std::string& path, std::uint64_t size)
{
    HANDLE file = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // Moving the pointer alone leaves the size as it was; SetEndOfFile then makes that position
    // the end, which would also cut a longer file.
    const bool done = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    if (!done)
        throw std::runtime_error("cannot extend " + path);
}

} // namespace harness
