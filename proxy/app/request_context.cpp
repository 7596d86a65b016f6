// The request context (module vozarudu).
#include "app/request_context.h"

RequestContext& requestContext() {
  static RequestContext context;
  return context;
}

void beginRequest() {
  RequestContext& c = requestContext();
  // Resetting the whole record first means nothing from the previous request survives; the binds
  // below then point each layer at fresh members.
  c = RequestContext{};
  optsP = &c.options;
  bindProductIdentity(&c.product);
  bindResponse(&c.response);
  bindAuditRecord(&c.audit);
  bindIoState(&c.wait);
  startRequestClock();
}
