// Standard output's write on Win32, with standard output a pipe: in the old non-blocking mode with
// a small buffer and a slow reader, and with a reader that closes it, also while a write waits on
// it full; and the cut back of what it wrote to a disk file.
#include "fs.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Numbered records, so that a piece lost, doubled or out of order shows.
std::string numbered_records(std::size_t bytes)
{
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
        out += "f \"C:\\data\\" + std::to_string(i) + ".txt\" 12  14/03/2005 08:05:03\r\n";
    return out;
}

// One end of a new pipe as standard output, for the writes made on a thread of their own.
struct output_pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE writer = nullptr;
    const std::string* data = nullptr;
    std::size_t piece = 0; // bytes per output_write
    output_file file{};
    output_status result = output_status::failed;

    output_pipe(DWORD capacity, bool nowait)
    {
        EXPECT_TRUE(CreatePipe(&read, &write, nullptr, capacity));
        DWORD mode = nowait ? DWORD{PIPE_READMODE_BYTE | PIPE_NOWAIT} : DWORD{PIPE_READMODE_BYTE | PIPE_WAIT};
        EXPECT_TRUE(SetNamedPipeHandleState(write, &mode, nullptr, nullptr));
        SetStdHandle(STD_OUTPUT_HANDLE, write);
    }
    ~output_pipe()
    {
        close_reader();
        if (writer) {
            WaitForSingleObject(writer, INFINITE);
            CloseHandle(writer);
        }
        SetStdHandle(STD_OUTPUT_HANDLE, saved);
        if (write)
            CloseHandle(write);
    }
    static DWORD WINAPI write_all(void* argument)
    {
        auto* self = static_cast<output_pipe*>(argument);
        output_open(self->file);
        self->result = output_status::written;
        for (std::size_t at = 0; at < self->data->size() && self->result == output_status::written;
             at += self->piece)
            self->result = output_write(self->file, self->data->data() + at,
                                        std::min(self->piece, self->data->size() - at));
        return 0;
    }
    void start(const std::string& bytes, std::size_t piece_bytes)
    {
        data = &bytes;
        piece = piece_bytes;
        writer = CreateThread(nullptr, 0, write_all, this, 0, nullptr);
    }
    bool writing() const { return WaitForSingleObject(writer, 0) == WAIT_TIMEOUT; }
    bool written(DWORD milliseconds) const
    {
        return WaitForSingleObject(writer, milliseconds) == WAIT_OBJECT_0;
    }
    void close_reader()
    {
        if (read)
            CloseHandle(read);
        read = nullptr;
    }
};

// Every byte once and in order, however little the pipe takes at a time: the reader takes 100
// bytes a millisecond from a buffer smaller than a piece. A write that never ends is cut off at
// the time limit by closing the reader.
TEST(OutputWrite, NonBlockingPipeSmallBufferSlowReader)
{
    const std::string data = numbered_records(45000);
    struct pipe_case {
        DWORD capacity;
        std::size_t piece;
    };
    for (const pipe_case c : {pipe_case{512, 36000}, pipe_case{4096, 36000}, pipe_case{4096, 1000}}) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.capacity << ", pieces of " << c.piece);
        output_pipe pipe(c.capacity, true);
        pipe.start(data, c.piece);
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            DWORD available = 0;
            ASSERT_TRUE(PeekNamedPipe(pipe.read, nullptr, 0, nullptr, &available, nullptr));
            if (available == 0 && !pipe.writing())
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "still writing after 10 s, " << received.size() << " bytes read";
                break;
            }
            char buffer[100];
            DWORD got = 0;
            if (available > 0 && ReadFile(pipe.read, buffer, sizeof buffer, &got, nullptr))
                received.append(buffer, got);
            Sleep(1);
        }
        pipe.close_reader();
        ASSERT_TRUE(pipe.written(5000));
        EXPECT_EQ(pipe.result, output_status::written);
        EXPECT_EQ(pipe.file.written, data.size());
        EXPECT_FALSE(pipe.file.cuttable);
        EXPECT_TRUE(received == data) << received.size() << " bytes of " << data.size();
    }
}

// A reader gone for good, before the write or while it waits on a full pipe (ERROR_BROKEN_PIPE
// for the write that was waiting, ERROR_NO_DATA for later ones): the write says so.
TEST(OutputWrite, ReaderThatClosesIsGone)
{
    const std::string data = numbered_records(40000);
    struct close_case {
        bool nowait;
        bool before_write;
    };
    for (const close_case c : {close_case{false, false}, close_case{false, true}, close_case{true, false},
                               close_case{true, true}}) {
        SCOPED_TRACE(testing::Message() << (c.nowait ? "non-blocking" : "blocking") << ", closed "
                                        << (c.before_write ? "before" : "during") << " the write");
        output_pipe pipe(4096, c.nowait);
        if (c.before_write)
            pipe.close_reader();
        pipe.start(data, data.size());
        if (!c.before_write) {
            Sleep(200);
            ASSERT_TRUE(pipe.writing()) << "the pipe took it all";
            pipe.close_reader();
        }
        ASSERT_TRUE(pipe.written(5000)) << "still writing to a closed pipe";
        EXPECT_EQ(pipe.result, output_status::reader_gone);
    }
}

// Standard output a disk file, `before` written through the handle first, as a shell's own line.
struct output_disk_file {
    std::string path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);

    output_disk_file(const std::string& where, DWORD access, const std::string& before,
                     DWORD disposition = CREATE_ALWAYS)
        : path(where + "\\out.txt")
    {
        handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
        DWORD put = 0;
        EXPECT_TRUE(before.empty() ||
                    WriteFile(handle, before.data(), static_cast<DWORD>(before.size()), &put, nullptr));
        SetStdHandle(STD_OUTPUT_HANDLE, handle);
    }
    ~output_disk_file()
    {
        SetStdHandle(STD_OUTPUT_HANDLE, saved);
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    std::string text() const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// What this process wrote past a point is cut back on a disk file, from where its first byte went:
// what the file held before stays. Where the file no longer ends where this process's last write
// left it (another handle wrote past it), nothing is cut.
TEST(OutputCut, TakesBackOnlyWhatThisProcessWrote)
{
    const std::string where = support::scoped_scratch("output-cut");
    const std::string before = "a line of the shell's\r\n";
    const std::string records = numbered_records(1000);
    {
        output_disk_file out(where, GENERIC_READ | GENERIC_WRITE, before);
        output_file file{};
        output_open(file);
        EXPECT_TRUE(file.cuttable);
        EXPECT_EQ(file.start, before.size());
        ASSERT_EQ(output_write(file, records.data(), records.size()), output_status::written);
        EXPECT_EQ(file.written, records.size());
        EXPECT_TRUE(output_cut(file, 100));
        EXPECT_EQ(file.written, 100u);
        EXPECT_TRUE(out.text() == before + records.substr(0, 100)) << out.text().size();
        // The next byte goes where the cut left the end.
        ASSERT_EQ(output_write(file, "x", 1), output_status::written);
        EXPECT_TRUE(out.text() == before + records.substr(0, 100) + "x");
    }
    {
        output_disk_file out(where, GENERIC_READ | GENERIC_WRITE, "");
        output_file file{};
        output_open(file);
        ASSERT_EQ(output_write(file, records.data(), records.size()), output_status::written);
        HANDLE other = CreateFileA(out.path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(other, "another's\r\n", 11, &put, nullptr));
        CloseHandle(other);
        EXPECT_FALSE(output_cut(file, 100));
        EXPECT_TRUE(out.text() == records + "another's\r\n") << out.text().size();
    }
    {
        // A handle that may only append, as others' may: each write goes to the end wherever they
        // left it, and nothing is cut.
        {
            output_disk_file earlier(where, GENERIC_WRITE, before);
        }
        output_disk_file out(where, FILE_APPEND_DATA, "", OPEN_EXISTING);
        output_file file{};
        output_open(file);
        ASSERT_EQ(output_write(file, records.data(), records.size()), output_status::written);
        EXPECT_FALSE(output_cut(file, 100));
        EXPECT_TRUE(out.text() == before + records) << out.text().size();
    }
}

} // namespace
