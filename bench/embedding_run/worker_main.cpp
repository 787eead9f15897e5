// The embedding worker loop alone, as the application runs it with
// "--embedding-worker", so the benchmark needs no window libraries.
#include "worker/worker_process.h"

int main() { return qv::worker::run_embedding_worker_process(); }
