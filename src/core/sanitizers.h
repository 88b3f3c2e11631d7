// Whether a sanitizer runtime owns this build's allocator: g++ announces it with __SANITIZE_*__,
// clang before 18 only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANEL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANEL_SANITIZED_HEAP 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ORVANEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANEL_ADDRESS_SANITIZER 1
#endif
#endif
