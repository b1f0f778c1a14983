/*
 * Asks OpenSSL's default library context for two separate flags and, when either is set, holds the
 * provider just long enough to read its version.
 */
#include "internal/fips/fips.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace quorvand::internal::fips {

State Query() {
  State s;
  s.Enabled = OSSL_PROVIDER_available(nullptr, "fips") == 1;
  s.Enforced = EVP_default_properties_is_fips_enabled(nullptr) == 1;
  if (!s.Mode()) return s;
  if (OSSL_PROVIDER* prov = OSSL_PROVIDER_load(nullptr, "fips")) {
    const char* v = nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_VERSION, const_cast<char**>(&v), 0),
                           OSSL_PARAM_construct_end()};
    // The provider owns the text v points at, so it must be copied into Version before the unload.
    if (OSSL_PROVIDER_get_params(prov, params) == 1 && v != nullptr) s.Version = v;
    OSSL_PROVIDER_unload(prov);
  }
  return s;
}

}  // namespace quorvand::internal::fips
