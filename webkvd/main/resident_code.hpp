// Keeping the program's resident code to the pages it runs.
#pragma once

// Once set-up is done: the code mappings stop reading ahead around a fault,
// and their pages mapped so far (start-up's, and their neighbours read
// along) are let go; those the server runs come back one by one, from the
// page cache.  Failures change nothing but the figure, so none is reported.
void trim_resident_code();
