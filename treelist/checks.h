// Invariant checks: compiled into the sanitizer builds (and any build that defines
// TREELIST_CHECKS), where a broken invariant stops the process at once; nothing in the others.
#pragma once

#if !defined(TREELIST_CHECKS)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TREELIST_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TREELIST_CHECKS 1
#endif
#endif
#endif

#if defined(TREELIST_CHECKS)
#define TREELIST_CHECK(condition)                                                                            \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            __builtin_trap();                                                                                \
    } while (false)
#else
#define TREELIST_CHECK(condition)                                                                            \
    do {                                                                                                     \
    } while (false && (condition))
#endif
