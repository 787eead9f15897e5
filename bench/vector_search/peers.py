"""Peers of bench_vector_search: the same top-k query by numpy and by FAISS.

Usage: peers.py MATRIX QUERIES N DIM LIMIT
MATRIX holds N x DIM little-endian f32 rows, QUERIES some number of DIM-float
queries. Thread counts come from the environment the benchmark sets
(OMP_NUM_THREADS / OPENBLAS_NUM_THREADS = 1 for the single-threaded run).
Prints one JSON object:
  numpy_ms          median milliseconds of one query (matrix @ q + argpartition)
  numpy_top         numpy's ranked top ids of every query, in query order, so
                    the benchmark can check each of our answers
  blas              the BLAS library this process actually mapped (numpy's
                    build configuration only names the interface, and a
                    reference BLAS makes the peers several times slower)
  faiss_ms          median milliseconds of one IndexFlatIP search of one query
  faiss_batch_ms    milliseconds per query when every query goes in one search
                    call (the median of a few such calls, divided by the count);
                    from 20 queries on, FAISS scores a batch with BLAS sgemm
  faiss_batch_size  how many queries that call held
"""
import json
import os
import sys
import time

import numpy as np


def median_ms(run, queries):
    run(queries[0])  # warm-up
    times = []
    for q in queries:
        start = time.perf_counter()
        run(q)
        times.append((time.perf_counter() - start) * 1000.0)
    times.sort()
    return times[len(times) // 2]


def batch_ms_per_query(run, queries, repeats=3):
    run(queries)  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run(queries)
        times.append((time.perf_counter() - start) * 1000.0 / len(queries))
    times.sort()
    return times[len(times) // 2]


def mapped_blas():
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "blas" in line and "/" in line}
    except OSError:
        return "unknown"
    return ", ".join(sorted(os.path.realpath(p) for p in paths)) or "none mapped"


def main():
    matrix_path, queries_path, n, dim, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    matrix = np.fromfile(matrix_path, dtype="<f4", count=n * dim).reshape(n, dim)
    queries = np.fromfile(queries_path, dtype="<f4").reshape(-1, dim)
    single = os.environ.get("OMP_NUM_THREADS") == "1"

    def numpy_top(q):
        scores = matrix @ q
        top = np.argpartition(-scores, limit)[:limit]
        return top[np.argsort(-scores[top])]

    result = {
        "numpy_ms": median_ms(numpy_top, queries),
        "numpy_top": [[int(i) for i in numpy_top(q)] for q in queries],
    }

    try:
        import faiss
        if single:
            faiss.omp_set_num_threads(1)
        index = faiss.IndexFlatIP(dim)
        index.add(matrix)
        result["faiss_ms"] = median_ms(lambda q: index.search(q.reshape(1, dim), limit), queries)
        result["faiss_batch_ms"] = batch_ms_per_query(lambda qs: index.search(qs, limit), queries)
        result["faiss_batch_size"] = len(queries)
        result["faiss_threads"] = faiss.omp_get_max_threads()
    except ImportError as error:
        result["faiss_error"] = str(error)
    result["blas"] = mapped_blas()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
