// A program that is nothing but the embedding worker loop: the worker tests
// start it as a real worker process (the application's own executable needs
// every layer; this one only the embedding engine).
#include "worker/worker_process.h"

int main() { return qv::worker::run_embedding_worker_process(); }
