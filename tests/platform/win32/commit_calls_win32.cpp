// The commit of the walk's storage for the test builds of the layer: the system's own, or, built
// with TREELIST_COMMIT_ONE_PAGE, refused past the first page of a range, so that the walk is
// refused its next level once its path passes what one page holds (memory running out partway
// down a deep tree).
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
