// Replies by route (the route table's row names) and status class, and the
// bytes clients sent and received: the status page's "requests" section.
// A reply counts when its final head is queued, under the route the request
// was routed to (a refusal of the access rules included).
#pragma once

#include <cstdint>

// Starts counting and adds the section to the status page.
void request_counts_start();

