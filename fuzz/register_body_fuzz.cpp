// Decodes arbitrary registration and authentication bodies under both header forms.
#include <cstdint>
#include <cstdlib>

#include "jt808/terminal_auth.h"
#include "jt808/terminal_register.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::uint8_t version : {0, 1}) {
    jt808::Message m;
    // The message is built by hand, without a header to decode, so the form is set here before
    // either handler sees the body.
    m.VersionFlag = version;
    m.MessageBody.assign(data, data + size);
    auto r = jt808::HandleTerminalRegister(m);
    if (r) {
      common::JsonWriter w;
      WriteJson(w, *r);
      if (w.str().empty()) std::abort();
    }
    auto a = jt808::HandleTerminalAuth(m);
    // In form 0 the whole body is the code: 12 bytes in, 12 out.
    if (a && version == 0 && a->AuthCode.size() != size) std::abort();
  }
  return 0;
}
