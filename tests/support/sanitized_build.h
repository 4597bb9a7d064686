// Whether the test program (and so the service built beside it) runs under AddressSanitizer or
// ThreadSanitizer. Their allocators hold freed memory back (AddressSanitizer's quarantine grows
// a service answering 10,000 requests by over 100 MiB) and add shadow memory, so resident
// memory there is no figure of the program's own; the sanitizers' leak check covers it instead.
#pragma once

namespace veltrune::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitizedBuild = true;
#else
inline constexpr bool sanitizedBuild = false;
#endif
#else
inline constexpr bool sanitizedBuild = false;
#endif

}  // namespace veltrune::testing
