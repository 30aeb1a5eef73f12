// The commit of the walk's storage and standard output's write for the test builds of the layer:
// the system's own; or, built with TREELIST_COMMIT_ONE_PAGE, the commit refused past the first page
// of a range, so that the walk is refused its next level once its path passes what one page holds
// (memory running out partway down a deep tree); or, built with TREELIST_DISK_BYTES, a disk file
// that holds no more than that many bytes: a write past them takes what fits, and the next fails
// with ERROR_DISK_FULL, as a full disk may do.
#include "win32_calls.h"

void* commit_pages(void* base, SIZE_T bytes)
{
#ifdef TREELIST_COMMIT_ONE_PAGE
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    if (bytes > info.dwPageSize) {
        SetLastError(ERROR_COMMITMENT_LIMIT);
        return nullptr;
    }
#endif
    return VirtualAlloc(base, bytes, MEM_COMMIT, PAGE_READWRITE);
}

BOOL write_file(HANDLE file, const void* bytes, DWORD size, DWORD* put)
{
#ifdef TREELIST_DISK_BYTES
    LARGE_INTEGER at{};
    if (GetFileType(file) == FILE_TYPE_DISK && SetFilePointerEx(file, LARGE_INTEGER{}, &at, FILE_CURRENT) &&
        at.QuadPart + size > TREELIST_DISK_BYTES) {
        if (at.QuadPart >= TREELIST_DISK_BYTES) {
            *put = 0;
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
        size = static_cast<DWORD>(TREELIST_DISK_BYTES - at.QuadPart);
    }
#endif
    return WriteFile(file, bytes, size, put, nullptr);
}
