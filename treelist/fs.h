// The platform calls of the walk and the record writer: directory reading, the facts of a file
// record, the walk's growing storage, standard output, and process start-up. Every platform
// implements this one header (platform/win32, platform/posix; the tests have an in-memory one); the
// build picks the implementation and its fs_types.h, so the walk and the writer read the same
// everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Per platform: path_separator, argument_quote_dropped (whether the root argument loses one
// trailing double quote), output_buffer_bytes (standard output's buffer), record_line_end (what
// ends a record: the platform's line end), the walk's limits, and the two records the walk holds
// without looking inside. The limits are the most the walk reserves (less where address space is
// short: shares.h), never what it takes at once:
// - path_capacity: the longest path the walk builds (bytes, zero included);
// - name_capacity: the longest name a read yields (bytes, zero not included);
// - depth_capacity: the most levels open at once, the root's included.
// The records:
// - dir_shared: what all levels of one walk share (buffers); one per walk, owned by the walk.
// - dir_handle: one open directory, a level of the walk. Small: the walk keeps one per level
//   reached. A handle knows its parent's handle, so the layer may look at the levels above it (to
//   tell a directory it has seen before, or to open again one whose descriptor it let go).
// And entries_capacity: the most bytes of entry records the walk holds at once (the levels on its
// path and the directory being read), reserved like the path.
#include "fs_types.h"

// What a file record shows of a file: the low 32 bits of its size and its last-write time in UTC.
// A time the platform cannot express as a calendar date has every calendar field zero.
struct file_stamp {
    std::uint32_t size_low;
    std::uint16_t year, month, day, hour, minute, second;
};

// Storage that grows as the walk goes deeper: address space reserved once, of which the first
// `usable` bytes may be read and written. What is in it never moves, so the layer may keep
// pointers into it (the path buffer lives in one).
struct storage_range {
    char* base;
    std::size_t usable;
    std::size_t reserved;
};

// The largest reservation, up to `most`, that the system would grant now (the longest free run of
// address space, or what an address space limit leaves), found by trying and giving back at once:
// at least what is found, a little less than what is there, and never less where there is more.
// Zero: not even a page.
std::size_t storage_room(std::size_t most);
// Reserves up to `bytes` (fewer where the system has less room to give; at least one byte), with
// nothing usable yet, and suitably aligned for any record. False: no room at all, and nothing to
// release.
bool storage_reserve(storage_range& range, std::size_t bytes);
// Makes at least the first `bytes` of the range usable, keeping what they hold; the layer may make
// more usable at once. False, with the range as it was, past the reservation or where memory is
// refused.
bool storage_extend(storage_range& range, std::size_t bytes);
// Gives the whole range back.
void storage_release(storage_range& range);

// How much a layer with pages of `page` bytes makes usable for storage_extend(range, bytes): whole
// pages, at least twice what is usable already, so that a deep walk makes few calls; never past
// the reservation.
inline std::size_t storage_growth(const storage_range& range, std::size_t bytes, std::size_t page)
{
    const std::size_t least = range.usable * 2 > bytes ? range.usable * 2 : bytes;
    const std::size_t pages = (least + page - 1) / page * page;
    return pages < range.reserved ? pages : range.reserved;
}

// How a layer with pages of `page` bytes finds storage_room(most), where `fits(bytes)` tries a
// reservation and gives it back: halving finds the power-of-two fraction of `most` that fits, and
// six halvings of the gap above it come within 1/64 of what is there. Each size tried depends on
// `most` and on what fitted before, so more room never finds less.
inline std::size_t storage_room_by(std::size_t most, std::size_t page, bool (*fits)(std::size_t))
{
    if (fits(most))
        return most;
    std::size_t low = most;
    do {
        low /= 2;
        if (low < page)
            return 0;
    } while (!fits(low));
    for (std::size_t step = low / 2, i = 0; i < 6; step /= 2, ++i)
        if (fits(low + step))
            low += step;
    return low / page * page;
}

// Sets up the process before the walk; called once by the entry, from a small frame, before
// anything large is on the stack. Where the walk cannot run at all (a stack limit below what its
// fixed frame needs, which cannot be lifted), it ends the process with status 0 and nothing listed.
void platform_start();

// A directory read whole: one record per entry, one after another in the walk's storage, each
// followed by the entry's name (and its zero) and, for a subdirectory, the bytes the layer keeps to
// open it later (its key; unaligned: copy it out). The walk takes both of its passes from these.
struct entry_record {
    std::uint32_t bytes;       // of the record, name and key, aligned: the next record starts there
    std::uint16_t name_length; // zero not included
    std::uint16_t key_bytes;
    bool is_directory;
    std::uint8_t layer_mark; // the layer's own, never read by the walk (zero from sink_add)
    file_stamp stamp;        // of a file; zero for a subdirectory
};

inline const char* entry_name(const entry_record& entry)
{
    return reinterpret_cast<const char*>(&entry + 1);
}

inline const void* entry_key(const entry_record& entry)
{
    return entry_name(entry) + entry.name_length + 1;
}

// Where a read puts its records: from `end` on in `range`, growing it as it goes.
struct entry_sink {
    storage_range* range;
    std::size_t end;
    bool refused; // storage was refused: the read stops, and the directory is not listed
};

// Appends an entry of the directory being read. "." and ".." (never records, whatever type the
// platform gives them) and names longer than name_capacity are left out. `stamp` is a file's
// (null: zero). False where storage is refused (and sink.refused is set): the layer stops reading.
inline bool sink_add(entry_sink& sink, const char* name, std::size_t name_length, bool is_directory,
                     const file_stamp* stamp, const void* key, std::size_t key_bytes)
{
    const bool dots = name[0] == '.' && (name_length == 1 || (name_length == 2 && name[1] == '.'));
    if (name_length == 0 || name_length > name_capacity || dots)
        return true;
    constexpr std::size_t align = alignof(entry_record);
    const std::size_t bytes = (sizeof(entry_record) + name_length + 1 + key_bytes + align - 1) / align *
                              align;
    storage_range& range = *sink.range;
    if (sink.end + bytes > range.usable && !storage_extend(range, sink.end + bytes)) {
        sink.refused = true;
        return false;
    }
    auto* entry = reinterpret_cast<entry_record*>(range.base + sink.end);
    entry->bytes = static_cast<std::uint32_t>(bytes);
    entry->name_length = static_cast<std::uint16_t>(name_length);
    entry->key_bytes = static_cast<std::uint16_t>(key_bytes);
    entry->is_directory = is_directory;
    entry->layer_mark = 0;
    entry->stamp = stamp != nullptr ? *stamp : file_stamp{};
    char* const text = reinterpret_cast<char*>(entry + 1);
    std::memcpy(text, name, name_length);
    text[name_length] = '\0';
    if (key_bytes != 0)
        std::memcpy(text + name_length + 1, key, key_bytes);
    sink.end += bytes;
    return true;
}

// Opens the root. `path` is the walk's one path buffer holding the root's directory prefix
// (`length` bytes); the layer may keep the pointer, since the prefixes of all open levels stay in
// it unchanged for as long as they are open. False: the directory cannot be read.
bool dir_open_root(dir_handle& dir, dir_shared& shared, const char* path, std::size_t length);

// Opens the subdirectory `entry` of `parent`'s read; its own prefix is the first `length` bytes of
// the path buffer. False: it cannot be read (or it must not be entered); the walk keeps its record
// and goes on.
bool dir_open(dir_handle& dir, dir_handle& parent, const entry_record& entry, std::size_t length);
void dir_close(dir_handle& dir);

// Reads the directory once, whole, into `sink`: every entry with its kind, its name, and for a file
// its stamp (what cannot be read of it is zero). Called once per open level, right after it is
// opened. False: the directory cannot be read, and nothing was added. A read that fails part way
// keeps what it added. Where `left` is given, the layer may leave records to complete, as a read
// ahead does, for any threads to complete with dir_complete before the walk looks at them.
// What a read leaves to do: `records` of its records to complete (a file's stamp, or the kind the
// read could not tell), at the offsets (32 bits each, from the storage's base) listed in its
// storage from `list_at` on, past the records the read yielded.
struct ahead_followup {
    std::size_t records;
    std::size_t list_at;
};
bool dir_read(dir_handle& dir, entry_sink& sink, ahead_followup* left = nullptr);

// True when `byte` starts a two-byte character in the process's code page, so that the byte after
// it is part of the same character even where it has the value of a separator.
bool is_lead_byte(char byte);

// Standard output as the record writer keeps it: found out once, before the first write
// (output_open), and counted by every write. Where it is a disk file that only this process writes
// at its position (not one opened for appending, which others may share), the bytes this process
// wrote last can be taken back (output_cut).
struct output_file {
    std::uint64_t room;    // bytes it takes before a file-size limit; UINT64_MAX where it has none
    std::uint64_t start;   // where the first byte of this process went, where `cuttable`
    std::uint64_t written; // bytes this process has written to it
    bool cuttable;
};

void output_open(output_file& file);

enum class output_status : unsigned char {
    written,     // every byte
    failed,      // not all of them (a full device, a file-size limit, no standard output at all)
    reader_gone, // a pipe whose reading end is closed: nothing written later can reach anyone
};

// Writes `size` bytes to standard output, all of them, in order, as they are: where the output cannot
// take more for now (a full non-blocking pipe) it waits until it can. Adds what it wrote to
// file.written, also where it fails part way.
output_status output_write(output_file& file, const char* bytes, std::size_t size);

// After a failed write: takes back what this process wrote past its first `keep` bytes, where
// standard output is cuttable and still ends where this process's last write left it (its position
// and its size), so that no byte another writer put there is cut. False where it takes nothing back.
bool output_cut(output_file& file, std::uint64_t keep);

// Read ahead: helper threads open and read subdirectories before the walk reaches them; the walk's
// thread alone formats and writes. A helper's read goes into storage of its own and is handed to
// the walk whole, or not at all, in which case the walk opens and reads the directory itself. Per
// platform (fs_types.h): dir_ahead, what a read ahead holds of its directory from the moment it is
// asked for until the walk takes it or drops it, whose member `dir` is the directory's handle (so
// that any directory the walk knows, a level or a read ahead done, is pinned alike);
// ahead_entries_capacity, the most bytes of records one read ahead may hold; and
// ahead_part_records, how many records of one read ahead a thread completes at a time where the
// read leaves more than that to complete, zero where a read ahead leaves none.
//
// The reads ahead held at once (queued, being read, or done and not yet taken) with `helpers`
// helpers: several for each, so that the helpers have work while the walk waits on one slow read
// (on a cold cache, each read waits on the disk), within a bound.
constexpr std::size_t ahead_window_most = sizeof(void*) >= 8 ? 128 : 16;
inline std::size_t ahead_window(std::size_t helpers)
{
    constexpr std::size_t per_helper = 8;
    return helpers * per_helper < ahead_window_most ? helpers * per_helper : ahead_window_most;
}

// The helpers of a walk: `base` run whatever the work, `waiting` more only while reads wait on the
// storage (each blocks in its call, costing no processor).
struct ahead_helpers {
    std::size_t base;
    std::size_t waiting;
};

// What a walk asks for on `processors` processors: one fewer than them for the base (none with one
// or two: one helper alone costs more in handing each directory over than it overlaps), and while
// reads wait, enough for some 64 calls in flight, the depth of a slow disk's or a share's queue.
inline ahead_helpers ahead_helpers_wanted(std::size_t processors)
{
    constexpr std::size_t in_flight = 64;
    const std::size_t base = processors >= 3 ? processors - 1 : 0;
    return {base, base < in_flight ? in_flight - base : 0};
}

// The walk's thread, once, after the root is open: of the helpers `wanted`, those the layer serves
// (the window of them all included), fewer where it cannot (descriptors, say) or where more would
// not pay (its calls wait on one another), down to none.
ahead_helpers dir_helpers(dir_shared& shared, ahead_helpers wanted);
// The walk's thread, before a helper may read the subdirectory `entry` of `parent` (a level, or the
// `dir` of a read ahead done and neither taken nor dropped) ahead: keeps `parent` as it is (its
// descriptor, say) until dir_unpin. False: no read ahead from it now.
bool dir_pin(dir_handle& parent, dir_ahead& ahead);
void dir_unpin(dir_handle& parent);

// A helper thread (or the walk's, for a directory no helper has started): opens and reads the
// subdirectory `entry` of the pinned parent whole into `sink`, with `scratch` for its buffers (one
// per thread), as dir_open and dir_read would, except that it may leave records to complete
// (`left`). False: not done (it could not be opened, read, or held), nothing kept: the walk does
// it itself.
bool dir_read_ahead(dir_ahead& ahead, dir_shared& scratch, const entry_record& entry, entry_sink& sink,
                    ahead_followup& left);
// Any thread, after dir_read_ahead (or dir_read) left `left` in `records`: completes its records
// `first` to `first + count` as dir_read would have made them, `dir` the read ahead's `dir` (or
// the level read). Threads may complete different records of one read at once; a read is looked
// at only once every record is complete.
void dir_complete(const dir_handle& dir, char* records, const ahead_followup& left, std::size_t first,
                  std::size_t count);
// The walk's thread, for a read ahead that was done: opens `dir` as dir_open would, its read
// already made (the walk calls no dir_read on it), and carries the pins held on `ahead` over to it:
// from then on each is released by dir_unpin(dir). False: it must not be entered; the read ahead
// stays as it was, pins included, and the walk drops it.
bool dir_open_ahead(dir_handle& dir, dir_handle& parent, std::size_t length, const dir_ahead& ahead);
// The walk's thread, or the helper that made the read: gives up a read ahead that was done and will
// not be taken; no pins are left on it.
void dir_ahead_drop(dir_ahead& ahead);
