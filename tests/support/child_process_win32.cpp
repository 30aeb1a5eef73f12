// Child processes through CreateProcessA (CreateProcessW for a UTF-16 command line); each collected pipe is
// read by a thread of its own, and the time limit is a wait on the process with a timeout, then
// TerminateProcess.
#include "child_process.h"
#include "scratch.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace support {

using clock = std::chrono::steady_clock;

namespace {

// One collected output pipe and what came through it. While the thread runs it owns these fields,
// so finish takes the data after join_readers and not before. A null pipe means the stream is not
// collected, or that the pipe has already been closed or given up.
struct reader {
    HANDLE pipe = nullptr;
    HANDLE thread = nullptr;
    bool first_read_only = false; // closes the pipe after its first read
    std::size_t cap = 0;          // past it the pipe is closed: the child's writes fail
    bool over_cap = false;
    std::string data;
    // Size of each read as the pipe delivered it, counted before the cap cuts the data.
    std::vector<std::size_t> reads;
};

DWORD WINAPI read_to_end(void* argument)
{
    auto* r = static_cast<reader*>(argument);
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(r->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        // Room is what the cap still allows, and cannot wrap below zero. With a cap of 100 and 90
        // bytes held, a read of 20 appends 10 and sets over_cap; a read of 10 fills the cap
        // exactly and does not.
        const std::size_t room = r->cap - (std::min)(r->cap, r->data.size());
        r->data.append(buffer, (std::min)(room, static_cast<std::size_t>(got)));
        r->reads.push_back(got);
        if (got > room)
            r->over_cap = true;
        if (r->first_read_only || r->over_cap) {
            // With the read end gone the child's next write fails instead of blocking on a full
            // pipe. The null keeps release from closing the handle a second time.
            CloseHandle(r->pipe);
            r->pipe = nullptr;
            break;
        }
    }
    return 0;
}

// Accepts both of Windows' "no handle" values, since CreateFile fails with INVALID_HANDLE_VALUE
// and other calls with null. Resetting the handle makes a repeated close do nothing.
void close_handle(HANDLE& h)
{
    if (h && h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    h = nullptr;
}

// A deadline already passed gives 0, which turns a wait into a mere check of the object's state.
DWORD milliseconds_left(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<DWORD>(left);
}

std::string last_error(const std::string& what)
{
    return what + " failed, error " + std::to_string(GetLastError());
}

} // namespace

std::wstring widen(const std::string& text)
{
    // The length -1 makes the count include the terminating null: "ab" gives 3, and pop_back drops
    // the third. A failed conversion gives 0, for which one character is still allocated, so that
    // pop_back has something to remove and the result is empty.
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], size);
    out.pop_back();
    return out;
}

// All that lives between start and finish. It stays at one heap address while the process object
// is moved, which the reader threads rely on, as they hold pointers into it.
struct process_state {
    std::string error;
    std::string command;
    clock::time_point deadline;
    HANDLE process = nullptr;
    DWORD id = 0;
    HANDLE in_pipe = nullptr; // read end of standard input's pipe, kept to count what is left in it
    // Duplicates of the child's file handles. They share its file position, so finish can tell
    // from them how far the child read or wrote.
    HANDLE files[3] = {nullptr, nullptr, nullptr};
    reader readers[2]; // standard output and error
    // Set once finish has collected the child; the destructor then neither ends it nor joins
    // again.
    bool reaped = false;
};

namespace {

// Ends the readers; one that is still blocked at the deadline (a grandchild holds the pipe) has its
// read cancelled.
bool join_readers(process_state& s)
{
    bool in_time = true;
    for (reader& r : s.readers) {
        if (!r.thread)
            continue;
        // All waits share one deadline, so a slow first reader leaves less time for the second.
        if (WaitForSingleObject(r.thread, milliseconds_left(s.deadline)) != WAIT_OBJECT_0) {
            in_time = false;
            CancelSynchronousIo(r.thread);
            if (WaitForSingleObject(r.thread, 5000) != WAIT_OBJECT_0) {
                // Still blocked: leave it its pipe, so that it never reads a closed handle.
                r.thread = nullptr;
                r.pipe = nullptr;
                continue;
            }
        }
        close_handle(r.thread);
    }
    return in_time;
}

// Safe to repeat, as each closed handle becomes null. The readers must be joined first, or a pipe
// could be closed under a pending read.
void release(process_state& s)
{
    close_handle(s.in_pipe);
    for (HANDLE& h : s.files)
        close_handle(h);
    for (reader& r : s.readers)
        close_handle(r.pipe);
    close_handle(s.process);
}

void end_process(process_state& s)
{
    TerminateProcess(s.process, 1);
    // TerminateProcess only begins the ending. The wait lets the child's handles close, so that
    // its pipes reach their end and the readers can return.
    WaitForSingleObject(s.process, 5000);
}

// Prepares stream `target` (0 input, 1 output, 2 error). child_end receives the inheritable handle
// for the child, which start closes later, on failure too; what this process keeps goes into `s`
// and is not inheritable. An absent stream leaves child_end null.
bool add_stream(process_state& s, const options& o, int target, HANDLE& child_end)
{
    const stream& st = target == 0 ? o.in : target == 1 ? o.out : o.err;
    const bool input = target == 0;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    switch (st.kind) {
    case stream_kind::absent:
        return true;
    case stream_kind::null_device:
        child_end = CreateFileA("NUL", input ? GENERIC_READ : GENERIC_WRITE, share, &inherit, OPEN_EXISTING,
                                0, nullptr);
        break;
    case stream_kind::pipe:
    case stream_kind::closed_pipe:
        if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
            s.error = last_error("CreatePipe");
            return false;
        }
        if (input) {
            DWORD put = 0;
            const auto size = static_cast<DWORD>(o.input_text.size());
            // The text is written before the child exists, so it must fit in the pipe's buffer:
            // with nobody reading yet, a larger write would block.
            const bool written = size == 0 ||
                                 (WriteFile(write_end, o.input_text.data(), size, &put, nullptr) &&
                                  put == size);
            // No writer remains after this, so the child meets the end of its input right after
            // the text.
            CloseHandle(write_end);
            child_end = read_end;
            if (!written) {
                s.error = last_error("writing standard input's pipe");
                return false;
            }
            DuplicateHandle(GetCurrentProcess(), read_end, GetCurrentProcess(), &s.in_pipe, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            return true;
        }
        child_end = write_end;
        // With no read end left anywhere, the child's first write to this stream fails.
        if (st.kind == stream_kind::closed_pipe) {
            CloseHandle(read_end);
        } else {
            // CreatePipe made both ends inheritable. If the child inherited the read end, closing
            // ours at the cap would no longer make its writes fail.
            SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
            s.readers[target - 1].pipe = read_end;
            s.readers[target - 1].first_read_only = target == 1 && o.out_first_read_only;
            s.readers[target - 1].cap = o.output_cap;
        }
        return true;
    case stream_kind::file:
    case stream_kind::read_only_file:
        // Input opens an existing file, while output creates or empties one. A read_only_file
        // given as output is opened for reading, so the child gets a valid handle on which writes
        // fail.
        child_end = CreateFileA(
            st.path.c_str(), input || st.kind == stream_kind::read_only_file ? GENERIC_READ : GENERIC_WRITE,
            share, &inherit, input || st.kind == stream_kind::read_only_file ? OPEN_EXISTING : CREATE_ALWAYS,
            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (child_end != INVALID_HANDLE_VALUE)
            DuplicateHandle(GetCurrentProcess(), child_end, GetCurrentProcess(), &s.files[target], 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
        break;
    }
    if (child_end == INVALID_HANDLE_VALUE) {
        child_end = nullptr;
        s.error = last_error("opening " + (st.path.empty() ? std::string("NUL") : st.path));
        return false;
    }
    return true;
}

// The test's environment with `o`'s changes applied, as a block for CreateProcess.
std::string environment_block(const options& o)
{
    std::map<std::string, std::string> vars;
    if (!o.empty_environment) {
        char* strings = GetEnvironmentStringsA();
        for (const char* p = strings; *p; p += std::strlen(p) + 1) {
            const std::string var = p;
            // Searching from index 1 skips a leading equals sign: that example splits into the
            // name "=C:" and the value "C:\dir".
            const auto eq = var.find('=', 1); // "=C:=C:\dir" names a drive's own directory
            if (eq != std::string::npos)
                vars[var.substr(0, eq)] = var.substr(eq + 1);
        }
        FreeEnvironmentStringsA(strings);
    }
    // Applied last, so a change replaces an inherited value. An empty value stays as "NAME=" and
    // does not remove the variable.
    for (const auto& change : o.env_set)
        vars[change.first] = change.second;
    std::string block;
    for (const auto& var : vars)
        block += var.first + "=" + var.second + '\0';
    if (block.empty())
        block += '\0'; // the (absent) last string's end
    // The block ends with an extra null: A=1 alone becomes "A=1", null, null, and no variables at
    // all give two nulls.
    return block + '\0';
}

} // namespace

process::process() = default;
process::process(std::unique_ptr<process_state> s) : state(std::move(s)) {}
process::process(process&&) noexcept = default;
process& process::operator=(process&&) noexcept = default;

process::~process()
{
    // An object that was moved from has no state and nothing to end.
    if (!state)
        return;
    // A child never collected is ended here, and its readers are joined before release closes
    // their pipes and the state they write to is freed.
    if (state->process && !state->reaped) {
        end_process(*state);
        join_readers(*state);
    }
    release(*state);
}

const std::string& process::error() const
{
    return state->error;
}

// Gives -1 when the start failed, and also once the process handle has been released, as after
// finish.
long process::id() const
{
    return state->process ? static_cast<long>(state->id) : -1;
}

// Does not throw for a failed start: the returned process carries the message in error() and holds
// no handles. The time limit counts from here, set-up included.
process start(const options& o)
{
    auto s = std::make_unique<process_state>();
    s->deadline = clock::now() + o.time_limit;
    if (!o.wrapper.empty()) {
        s->error = "a wrapper is a POSIX matter";
        return process(std::move(s));
    }

    // Words are joined by single spaces without quoting, so a word that holds spaces must bring
    // its own quotes.
    std::string arguments;
    for (const auto& word : o.arguments)
        arguments += (arguments.empty() ? "" : " ") + word;
    // Program a.exe with arguments x and y gives "a.exe" x y, the program in quotes. Without a
    // program the arguments are the whole command line, and CreateProcess finds the program in its
    // first word.
    std::string command_line;
    if (o.bare)
        command_line = "";
    else if (o.program.empty())
        command_line = arguments;
    else
        command_line = "\"" + o.program + "\"" + (arguments.empty() ? "" : " " + arguments);
    s->command = command_line.empty() ? o.program + " (empty command line)" : command_line;

    HANDLE child_ends[3] = {nullptr, nullptr, nullptr};
    bool ready = true;
    for (int target = 0; target < 3 && ready; ++target)
        ready = add_stream(*s, o, target, child_ends[target]);

    if (ready) {
        const bool own_environment = o.empty_environment || !o.env_set.empty();
        std::string env = own_environment ? environment_block(o) : std::string();
        // CreateProcess wants a command line it may write to, hence a copy rather than c_str().
        std::vector<char> buffer(command_line.begin(), command_line.end());
        buffer.push_back('\0');
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_ends[0];
        startup.hStdOutput = child_ends[1];
        startup.hStdError = child_ends[2];
        PROCESS_INFORMATION info{};
        bool started = false;
        if (o.wide_arguments.empty() && o.wide_command_line.empty()) {
            started = CreateProcessA(o.program.empty() ? nullptr : o.program.c_str(), buffer.data(), nullptr,
                                     nullptr, TRUE, 0, own_environment ? &env[0] : nullptr,
                                     o.cwd.empty() ? nullptr : o.cwd.c_str(), &startup, &info) != 0;
        } else {
            // The same start with the command line in UTF-16; the rest of the set-up is shared, and
            // the two startup records differ only in their string types, none of which is set here.
            const std::wstring program = widen(o.program);
            // A full wide command line wins over wide arguments and is passed as it stands, with
            // no program name put before it.
            std::wstring wide = !o.wide_command_line.empty() ? o.wide_command_line
                                                             : L"\"" + program + L"\" " + o.wide_arguments;
            STARTUPINFOW wide_startup{};
            wide_startup.cb = sizeof wide_startup;
            wide_startup.dwFlags = startup.dwFlags;
            wide_startup.hStdInput = startup.hStdInput;
            wide_startup.hStdOutput = startup.hStdOutput;
            wide_startup.hStdError = startup.hStdError;
            const std::wstring cwd = widen(o.cwd);
            // The flags are 0, without CREATE_UNICODE_ENVIRONMENT, so the same narrow environment
            // block serves this call too.
            started = CreateProcessW(program.empty() ? nullptr : program.c_str(), &wide[0], nullptr, nullptr,
                                     TRUE, 0, own_environment ? &env[0] : nullptr,
                                     cwd.empty() ? nullptr : cwd.c_str(), &wide_startup, &info) != 0;
        }
        if (started) {
            s->process = info.hProcess;
            s->id = info.dwProcessId;
            CloseHandle(info.hThread);
        } else {
            s->error = last_error("CreateProcess of " + s->command);
        }
    }
    // Needed after a successful start as well: while this process held a write end, the readers
    // would never see the end of the child's output.
    for (HANDLE& h : child_ends)
        close_handle(h);
    if (!s->error.empty()) {
        release(*s);
        return process(std::move(s));
    }
    // Threads start only when nothing can fail any more, so the error path above has none to join.
    for (reader& r : s->readers)
        if (r.pipe)
            r.thread = CreateThread(nullptr, 0, read_to_end, &r, 0, nullptr);
    return process(std::move(s));
}

// Collects the child once; a later call, or one after a failed start, returns just the error and
// default values. The readers drain the pipes during the wait, so a child with much output does
// not stall on a full pipe.
result finish(process& child)
{
    process_state& s = *child.state;
    result r;
    r.error = s.error;
    if (!s.process || s.reaped)
        return r;
    if (WaitForSingleObject(s.process, milliseconds_left(s.deadline)) != WAIT_OBJECT_0) {
        r.timed_out = true;
        end_process(s);
    }
    if (!join_readers(s))
        r.timed_out = true;
    s.reaped = true;
    if (r.timed_out)
        ADD_FAILURE() << "timed out: " << s.command << " still ran after its time limit and was ended";
    DWORD code = 0;
    // After a timeout the code would be the 1 given to TerminateProcess, so none is reported.
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    if (GetExitCodeProcess(s.process, &code) && !r.timed_out) {
        r.exited = true;
        r.exit_code = static_cast<int>(code);
    }
    r.over_cap = s.readers[0].over_cap || s.readers[1].over_cap;
    if (r.over_cap)
        ADD_FAILURE() << s.command << " wrote more than its cap of " << s.readers[0].cap
                      << " bytes and was cut off";
    r.out = std::move(s.readers[0].data);
    r.out_reads = std::move(s.readers[0].reads);
    r.err = std::move(s.readers[1].data);
    // What the child left unread: of 10 bytes given, 4 read leave 6.
    if (s.in_pipe) {
        DWORD left = 0;
        if (PeekNamedPipe(s.in_pipe, nullptr, 0, nullptr, &left, nullptr))
            r.in_unread = left;
        else if (GetLastError() == ERROR_BROKEN_PIPE)
            r.in_unread = 0; // read to its end, and the writer gone
    }
    long long* offsets[3] = {&r.in_offset, &r.out_offset, &r.err_offset};
    for (int i = 0; i < 3; ++i) {
        LARGE_INTEGER zero{}, at{};
        // A move by zero from the current position changes nothing and reports the offset. It has
        // to come before release closes the duplicates.
        if (s.files[i] && SetFilePointerEx(s.files[i], zero, &at, FILE_CURRENT))
            *offsets[i] = at.QuadPart;
    }
    release(s);
    return r;
}

result spawn(const options& o)
{
    process child = start(o);
    return finish(child);
}

int run_unix(const std::string& command_line, std::chrono::milliseconds time_limit)
{
    // The status goes to a temporary name first and is renamed, so that it is never read half
    // written; both in a scratch directory of this call's own, gone however the call ends.
    const scratch folder("unix");
    const std::string done = unix_path(folder.path()) + "/status";
    options o;
    // The shell writes the status of the last command in command_line. One that exits the shell
    // itself leaves no status file, and the call then runs to its time limit.
    o.arguments = {"/bin/sh -c \"" + command_line + "; echo $? >" + done + ".tmp; mv " + done + ".tmp " +
                   done + "\""};
    o.out.kind = stream_kind::null_device;
    o.err.kind = stream_kind::null_device;
    process child = start(o);
    if (!child.error().empty())
        throw std::runtime_error(child.error());
    // Nothing waits on the handle, which Wine never signals: the process is let go.
    close_handle(child.state->process);
    const auto deadline = clock::now() + time_limit;
    const std::string marker = windows_path(done);
    // Polls every 10 ms; a file that is not there yet simply fails the extraction.
    while (clock::now() < deadline) {
        std::ifstream in(marker);
        int status = -1;
        if (in >> status) {
            // The stream is closed first, since an open file could keep DeleteFileA from removing
            // it.
            in.close();
            DeleteFileA(marker.c_str());
            return status;
        }
        Sleep(10);
    }
    ADD_FAILURE() << "timed out: " << command_line << " left no status within its time limit";
    return -1;
}

// Converts only paths that begin with a slash; relative paths and those with a drive letter pass
// unchanged.
std::string native_path(const std::string& path)
{
    return !path.empty() && path[0] == '/' ? windows_path(path) : path;
}

// Z:\tmp\a becomes /tmp/a. Wine maps Z: to the Unix root by default, so a path on another drive is
// refused.
std::string unix_path(const std::string& windows)
{
    if (windows.size() < 2 || (windows[0] != 'Z' && windows[0] != 'z') || windows[1] != ':')
        throw std::runtime_error("not a path on Z: " + windows);
    std::string out = windows.substr(2);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

std::string windows_path(const std::string& unix)
{
    std::string out = "Z:" + unix;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

} // namespace support
