// The request context (module vozarudu): everything one request owns, in one record, and the one
// place a request begins.
//
// The layers below keep their part of a request where this record says: the options record
// (optsP), the product identity, the response record, the audit record and the wait bounds with
// the request's clock are members here, bound to their layers by beginRequest. A request thus
// starts clean however many ran before it in the same process (the fuzz targets run thousands),
// and a reader finds every per-request fact in one place. What stays process-wide: the trace
// stream (started and stopped by the entry only), the response writer's stream, and the audit
// log's once-per-process complaint.
#pragma once

#include "app/command_line.h"
#include "audit/audit_record.h"
#include "config/options_file.h"
#include "net/io_wait.h"
#include "page/product.h"
#include "page/response.h"

struct RequestContext {
  ProxyOptions options{};                 // the settings; optsP points here
  ProductIdentity product;                // the pages' product name and version
  CgiResponse response;                   // what has been answered
  AuditRecord audit;                      // who asked for what, for the audit line
  IoState wait;                           // the wait bounds, the clock, a wait that ran out
  int commandLineStatus = kCmdLineDone;   // the command line's exit status so far
};

// The process's request context.
RequestContext& requestContext();

// Begins a request: every part of the context back to its start, bound where the layers below
// look for it, and the request's clock started.
void beginRequest();
