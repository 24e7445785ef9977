/*
 * Signs a message handed over in pieces, passing them to the HMAC as an ordered list of views, so
 * no bytes are joined here.
 */
#include "tls/provider/hmac.hpp"

#include <vector>

namespace tarnix::tls {

crypto::HkdfHash hmac_hash(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Sha384 ? crypto::HkdfHash::Sha384 : crypto::HkdfHash::Sha256;
}

HmacTag HmacKey::sign_concat(base::ByteSpan first, std::span<const base::ByteSpan> middle,
                             base::ByteSpan last) const {
  std::vector<base::ByteSpan> parts;
  parts.reserve(middle.size() + 2);
  parts.push_back(first);
  parts.insert(parts.end(), middle.begin(), middle.end());
  parts.push_back(last);
  // The tag needs its full length before the call, because bytes_mut is the buffer the HMAC fills.
  HmacTag tag = HmacTag::zeroed(tag_len());
  crypto::hmac(hmac_hash(algorithm_), key_.view(), parts, tag.bytes_mut());
  return tag;
}

}  // namespace tarnix::tls
