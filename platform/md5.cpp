/*
 * Computes MD5 digests in one pass through the system library's init, update and final steps.
 */
#include "platform/md5.h"

#include <md5.h>

MD5Digest ComputeMD5(const void* data, size_t length) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, static_cast<const uint8_t*>(data), length);
  MD5Digest digest{};
  MD5Final(digest.data(), &context);
  return digest;
}

MD5Digest ComputeMD5(const std::string& text) { return ComputeMD5(text.data(), text.size()); }
