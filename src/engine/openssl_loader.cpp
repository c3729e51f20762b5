/*
 * Opens libssl at run time and supplies local definitions of the OpenSSL functions that pass their
 * calls on to it. Loaded holds the one process-wide handle, Find looks names up in it, and the two
 * macros at the end stamp out a forwarder for each function, which keeps its looked-up pointer in
 * a static. LoadOpenSsl and the forwarders share that handle, so whichever runs first triggers the
 * load. A missing library and a missing symbol look the same to a forwarder: both give a null
 * pointer and the listed failure value.
 */
#include "engine/openssl_loader.h"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace engine {
namespace {

// The library's handle, or null with dlerror's text; fixed at first use.
struct Library {
  // Nothing here closes the handle: the forwarders keep function pointers into the library for the
  // life of the process, and unloading it would leave them dangling.
  void* handle = nullptr;
  std::string error;
};

// The static's initializer runs once, even when several threads arrive together; the others wait
// for it. A failed load is kept as well, so later calls do not try again.
const Library& Loaded() {
  static const Library kLibrary = [] {
    // RTLD_NOW resolves the library's references during dlopen, so an unresolvable one shows up
    // here as a load error and not in the middle of a later call.
    Library l;
    // Local: the symbols are looked up through the handle, whose scope
    // includes libcrypto, and need not be visible to anything else.
    l.handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      // dlerror clears its state when read, so it is called once and its result kept; a second
      // call would return null. The text is copied into the string because a later dl call may
      // overwrite it.
      const char* why = dlerror();
      l.error = why != nullptr ? why : "libssl.so.3: unknown error";
    }
    return l;
  }();
  return kLibrary;
}

// The null check is needed: on glibc a null handle equals RTLD_DEFAULT, and dlsym would then
// search the program's global scope instead of failing.
void* Find(const char* name) {
  const Library& l = Loaded();
  return l.handle != nullptr ? dlsym(l.handle, name) : nullptr;
}

}  // namespace

// Besides triggering the load, this is the one place that hands out dlerror's text; the forwarders
// can only return their failure values.
helper::Error LoadOpenSsl() {
  const Library& l = Loaded();
  if (l.handle == nullptr) return helper::Error("unable to load OpenSSL: " + l.error);
  return {};
}

}  // namespace engine

// Each definition keeps the header's declaration (and C linkage) and calls
// the library's function of the same name, found once. Hidden, so that a
// program that also links libssl (the TLS tests' server) never has its
// library calls routed through here.
#define YV_OPENSSL_FORWARD(ret, name, params, args, failed)                        \
  __attribute__((visibility("hidden"))) ret name params {                          \
    static const auto fn = reinterpret_cast<decltype(&name)>(engine::Find(#name)); \
    if (fn == nullptr) return failed;                                              \
    return fn args;                                                                \
  }
// For functions without a result: when the pointer is null the call does nothing, and the caller
// learns of it only from other calls. In the table below, failure values must not read as success;
// SSL_get_verify_result, for one, gives X509_V_ERR_UNSPECIFIED because 0 is X509_V_OK.
// SSL_CTX_ctrl, SSL_ctrl and BIO_clear_flags are listed because OpenSSL macros such as
// SSL_CTX_set_mode, SSL_set_tlsext_host_name and BIO_clear_retry_flags expand to them.
#define YV_OPENSSL_FORWARD_VOID(name, params, args)                                \
  __attribute__((visibility("hidden"))) void name params {                         \
    static const auto fn = reinterpret_cast<decltype(&name)>(engine::Find(#name)); \
    if (fn != nullptr) fn args;                                                    \
  }

// clang-format off
YV_OPENSSL_FORWARD(const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
YV_OPENSSL_FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m), nullptr)
YV_OPENSSL_FORWARD_VOID(SSL_CTX_free, (SSL_CTX* c), (c))
YV_OPENSSL_FORWARD(long, SSL_CTX_ctrl, (SSL_CTX* c, int cmd, long l, void* p), (c, cmd, l, p), 0)
YV_OPENSSL_FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX* c, uint64_t o), (c, o), 0)
YV_OPENSSL_FORWARD_VOID(SSL_CTX_set_verify, (SSL_CTX* c, int mode, SSL_verify_cb cb), (c, mode, cb))
YV_OPENSSL_FORWARD(int, SSL_CTX_load_verify_locations, (SSL_CTX* c, const char* f, const char* p), (c, f, p), 0)
YV_OPENSSL_FORWARD(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX* c, const char* f), (c, f), 0)
YV_OPENSSL_FORWARD(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX* c, const char* f, int t), (c, f, t), 0)
YV_OPENSSL_FORWARD(int, SSL_CTX_check_private_key, (const SSL_CTX* c), (c), 0)
YV_OPENSSL_FORWARD(SSL*, SSL_new, (SSL_CTX* c), (c), nullptr)
YV_OPENSSL_FORWARD_VOID(SSL_free, (SSL* s), (s))
YV_OPENSSL_FORWARD(long, SSL_ctrl, (SSL* s, int cmd, long l, void* p), (s, cmd, l, p), 0)
YV_OPENSSL_FORWARD_VOID(SSL_set_bio, (SSL* s, BIO* r, BIO* w), (s, r, w))
YV_OPENSSL_FORWARD_VOID(SSL_set_connect_state, (SSL* s), (s))
YV_OPENSSL_FORWARD(int, SSL_set1_host, (SSL* s, const char* h), (s, h), 0)
YV_OPENSSL_FORWARD(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* s), (s), nullptr)
YV_OPENSSL_FORWARD(int, SSL_connect, (SSL* s), (s), -1)
YV_OPENSSL_FORWARD(int, SSL_read_ex, (SSL* s, void* b, size_t n, size_t* r), (s, b, n, r), 0)
YV_OPENSSL_FORWARD(int, SSL_write_ex, (SSL* s, const void* b, size_t n, size_t* w), (s, b, n, w), 0)
YV_OPENSSL_FORWARD(int, SSL_shutdown, (SSL* s), (s), -1)
YV_OPENSSL_FORWARD(int, SSL_get_shutdown, (const SSL* s), (s), 0)
YV_OPENSSL_FORWARD(int, SSL_pending, (const SSL* s), (s), 0)
YV_OPENSSL_FORWARD(int, SSL_get_error, (const SSL* s, int r), (s, r), SSL_ERROR_SSL)
YV_OPENSSL_FORWARD(long, SSL_get_verify_result, (const SSL* s), (s), X509_V_ERR_UNSPECIFIED)
YV_OPENSSL_FORWARD(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* p, const char* ip), (p, ip), 0)
YV_OPENSSL_FORWARD(const char*, X509_verify_cert_error_string, (long n), (n), "OpenSSL not loaded")
YV_OPENSSL_FORWARD(BIO*, BIO_new, (const BIO_METHOD* m), (m), nullptr)
YV_OPENSSL_FORWARD(int, BIO_get_new_index, (void), (), -1)
YV_OPENSSL_FORWARD(BIO_METHOD*, BIO_meth_new, (int t, const char* n), (t, n), nullptr)
YV_OPENSSL_FORWARD(int, BIO_meth_set_write, (BIO_METHOD* m, int (*f)(BIO*, const char*, int)), (m, f), 0)
YV_OPENSSL_FORWARD(int, BIO_meth_set_read, (BIO_METHOD* m, int (*f)(BIO*, char*, int)), (m, f), 0)
YV_OPENSSL_FORWARD(int, BIO_meth_set_ctrl, (BIO_METHOD* m, long (*f)(BIO*, int, long, void*)), (m, f), 0)
YV_OPENSSL_FORWARD(int, BIO_meth_set_destroy, (BIO_METHOD* m, int (*f)(BIO*)), (m, f), 0)
YV_OPENSSL_FORWARD(void*, BIO_get_data, (BIO* b), (b), nullptr)
YV_OPENSSL_FORWARD_VOID(BIO_set_data, (BIO* b, void* p), (b, p))
YV_OPENSSL_FORWARD_VOID(BIO_set_init, (BIO* b, int i), (b, i))
YV_OPENSSL_FORWARD_VOID(BIO_set_flags, (BIO* b, int f), (b, f))
YV_OPENSSL_FORWARD_VOID(BIO_clear_flags, (BIO* b, int f), (b, f))
YV_OPENSSL_FORWARD(unsigned long, ERR_get_error, (void), (), 0)
YV_OPENSSL_FORWARD_VOID(ERR_clear_error, (void), ())
YV_OPENSSL_FORWARD_VOID(ERR_error_string_n, (unsigned long e, char* b, size_t n), (e, b, n))
// clang-format on
