#include "names_win32.h"

#include "win32_calls.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

// Code pages whose conversions take no flags at all (ISO-2022 and the like, ISCII, UTF-7, Symbol).
// None can be the ANSI code page; they are here so that no call is ever made against the rules.
bool takes_no_flags(UINT code_page)
{
    switch (code_page) {
    case 42:
    case 50220:
    case 50221:
    case 50222:
    case 50225:
    case 50227:
    case 50229:
    case CP_UTF7:
        return true;
    default:
        return code_page >= 57002 && code_page <= 57011;
    }
}

bool never_allowed(wchar_t c)
{
    return c < L' ' || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' ||
           c == L'<' || c == L'>' || c == L'|';
}

bool is_dot_entry(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Where the run of dots and spaces at the end of the name starts (`length` when there is none).
std::size_t trailing_run(const wchar_t* name, std::size_t length)
{
    std::size_t start = length;
    while (start > 0 && (name[start - 1] == L'.' || name[start - 1] == L' '))
        --start;
    return start;
}

bool has_never_allowed(const wchar_t* name, std::size_t length)
{
    for (std::size_t at = 0; at < length; ++at)
        if (never_allowed(name[at]))
            return true;
    return false;
}

bool windows_allows(const wchar_t* name)
{
    const std::size_t length = std::wcslen(name);
    return length > 0 && !is_dot_entry(name) && trailing_run(name, length) == length &&
           !has_never_allowed(name, length);
}

// The '?' form, character by character: each one held on its own in the code page and allowed
// where it stands is converted alone, every other becomes '?'. It rests on no conversion of the
// whole name, which may just have failed.
void question_marks_name(const name_conversion& conversion, const wchar_t* name, char* out,
                         std::size_t capacity)
{
    const std::size_t length = std::wcslen(name);
    const std::size_t trail = trailing_run(name, length);
    std::size_t size = 0;
    // Room for the longest character (four bytes) and the zero.
    for (std::size_t at = 0; at < length && size + 5 <= capacity;) {
        const bool pair = IS_HIGH_SURROGATE(name[at]) && IS_LOW_SURROGATE(name[at + 1]);
        const int units = pair ? 2 : 1;
        bool exact = false;
        int bytes = 0;
        if (at < trail && !never_allowed(name[at]))
            bytes = to_code_page(conversion, name + at, units, out + size,
                                 static_cast<int>(capacity - size - 1), exact);
        if (bytes <= 0 || !exact) {
            out[size] = '?';
            bytes = 1;
        }
        size += static_cast<std::size_t>(bytes);
        at += static_cast<std::size_t>(units);
    }
    out[size] = '\0';
}

// Converts a whole name with its zero; true only where it is exact.
bool exact_name(const name_conversion& conversion, const wchar_t* name, char* out, int capacity)
{
    bool exact = false;
    return to_code_page(conversion, name, -1, out, capacity, exact) > 0 && exact;
}

// The bytes of the wide name that opens the subdirectory `entry`, its zero included, from its key
// (unaligned, so read as bytes). False for a file, a key the layer did not make, and a subdirectory
// that nothing opens.
bool opens_of(entry_record& entry, unsigned char*& at, std::size_t& size)
{
    constexpr std::size_t head = offsetof(dir_key, opens);
    if (!entry.is_directory || entry.key_bytes <= head || entry.key_bytes > sizeof(dir_key))
        return false;
    auto* const key = reinterpret_cast<unsigned char*>(&entry + 1) + entry.name_length + 1;
    entry_walk walk = entry_walk::by_name;
    std::memcpy(&walk, key + offsetof(dir_key, walk), sizeof walk);
    if (walk == entry_walk::not_walked)
        return false;
    at = key + head;
    size = entry.key_bytes - head;
    return true;
}

void mark_not_walked(entry_record& entry)
{
    auto* const key = reinterpret_cast<unsigned char*>(&entry + 1) + entry.name_length + 1;
    const entry_walk walk = entry_walk::not_walked;
    std::memcpy(key + offsetof(dir_key, walk), &walk, sizeof walk);
}

// FNV-1a.
std::uint32_t hash_of(const unsigned char* bytes, std::size_t size)
{
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

// A slot of the table of names: the record's offset plus one (zero: empty) and its name's hash.
struct name_slot {
    std::uint32_t record;
    std::uint32_t hash;
};

static_assert(entries_capacity < UINT32_MAX && ahead_entries_capacity < UINT32_MAX,
              "record offsets are kept in 32 bits");

} // namespace

bool mark_repeated_directories(entry_sink& sink, std::size_t from)
{
    storage_range& range = *sink.range;
    const auto record = [&range](std::size_t offset) -> entry_record& {
        return *reinterpret_cast<entry_record*>(range.base + offset);
    };
    std::size_t directories = 0;
    for (std::size_t at = from; at < sink.end; at += record(at).bytes)
        directories += record(at).is_directory ? 1u : 0u;
    if (directories < 2)
        return true;
    // Open addressing, at most half full.
    std::size_t slots = 16;
    while (slots < 2 * directories)
        slots *= 2;
    const std::size_t table_at = (sink.end + alignof(name_slot) - 1) / alignof(name_slot) *
                                 alignof(name_slot);
    const std::size_t table_end = table_at + slots * sizeof(name_slot);
    if (table_end > range.usable && !storage_extend(range, table_end)) {
        sink.refused = true;
        return false;
    }
    auto* const table = reinterpret_cast<name_slot*>(range.base + table_at);
    std::memset(table, 0, slots * sizeof(name_slot));
    for (std::size_t at = from; at < sink.end; at += record(at).bytes) {
        unsigned char* name = nullptr;
        std::size_t size = 0;
        if (!opens_of(record(at), name, size))
            continue;
        const std::uint32_t hash = hash_of(name, size);
        for (std::size_t i = hash & (slots - 1);; i = (i + 1) & (slots - 1)) {
            name_slot& slot = table[i];
            if (slot.record == 0) {
                slot = {static_cast<std::uint32_t>(at + 1), hash};
                break;
            }
            unsigned char* seen = nullptr;
            std::size_t seen_size = 0;
            if (slot.hash == hash && opens_of(record(slot.record - 1), seen, seen_size) &&
                seen_size == size && std::memcmp(seen, name, size) == 0) {
                mark_not_walked(record(at));
                break;
            }
        }
    }
    return true;
}

name_conversion conversion_for(UINT code_page)
{
    if (code_page == CP_UTF8 || code_page == 54936)
        return {code_page, WC_ERR_INVALID_CHARS, false};
    // Without flags no best fit can be refused; UTF-7 takes no default character either.
    if (takes_no_flags(code_page))
        return {code_page, 0, code_page != CP_UTF7};
    return {code_page, WC_NO_BEST_FIT_CHARS, true};
}

int to_code_page(const name_conversion& conversion, const wchar_t* wide, int count, char* out, int capacity,
                 bool& exact)
{
    BOOL used_default = FALSE;
    const int size = wide_to_code_page(conversion.code_page, conversion.flags, wide, count, out, capacity,
                                       nullptr, conversion.reports_default ? &used_default : nullptr);
    exact = size > 0 && used_default == FALSE;
    return size;
}

bool name_entry(const name_conversion& conversion, dir_entry& entry)
{
    const int capacity = static_cast<int>(sizeof entry.name);
    const wchar_t* const name = entry.cFileName;
    const std::size_t length = std::wcslen(name);
    const bool short_allowed = windows_allows(entry.cAlternateFileName);
    if (is_dot_entry(name) || windows_allows(name)) {
        entry.walk = entry_walk::by_name;
        if (exact_name(conversion, name, entry.name, capacity))
            return true;
    } else {
        entry.walk = !has_never_allowed(name, length) ? entry_walk::by_name
                     : short_allowed                  ? entry_walk::by_short_name
                                                      : entry_walk::not_walked;
    }
    // The short name opens the entry it names; the '?' form opens nothing.
    if (!(short_allowed && exact_name(conversion, entry.cAlternateFileName, entry.name, capacity)))
        question_marks_name(conversion, name, entry.name, sizeof entry.name);
    return false;
}

std::size_t key_of(const dir_entry& entry, dir_key& key)
{
    key.walk = entry.walk;
    key.link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const wchar_t* const opens = entry.walk == entry_walk::by_short_name ? entry.cAlternateFileName
                                                                         : entry.cFileName;
    const std::size_t units = std::wcslen(opens) + 1;
    std::memcpy(key.opens, opens, units * sizeof(wchar_t));
    return offsetof(dir_key, opens) + units * sizeof(wchar_t);
}
