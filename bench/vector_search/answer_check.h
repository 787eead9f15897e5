// Checks the benchmark's answers against numpy's: every query, every rank.
//
// Numpy ranks by its BLAS dot product, we rank by the ordered f32 cosine, so
// two records whose scores are closer than the two computations' rounding
// can rightly come out in either order. A rank where the ids differ counts as
// such a tie only when the exact (double) cosines of the two records differ by
// no more than the sum of their error bounds:
//   bound(x) = gamma(d) * sum_j |q_j x_j| / (|q| |x|)   the f32 dot, any order
//            + gamma(d + 4) * |cos(x)|                  our norms, sqrt, divide
//            + |cos(x) - dot(x)|                        numpy leaves rows unnormalised
// with gamma(n) = n u / (1 - n u), u = 2^-24 (the standard bound on an n-term
// f32 sum). Anything wider is a mismatch.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::bench {

struct AnswerCheck {
  std::size_t queries = 0;        // queries both sides answered
  std::size_t ranks = 0;          // ranks compared
  std::size_t same = 0;           // same id at the same rank
  std::size_t ties = 0;           // different ids, scores equal within the bounds
  std::size_t mismatches = 0;     // different ids, scores further apart than that
  std::size_t short_answers = 0;  // queries where a side listed fewer ids or none
  double widest_tie = 0;          // exact cosine gap of the widest tie
  std::string error;              // set when the matrix could not be read
};

// `ours` and `numpy` hold ranked row numbers per query; `queries` the query
// vectors; `matrix` the N x dim f32 rows both sides searched.
AnswerCheck check_answers(const std::filesystem::path& matrix, std::size_t dim,
                          const std::vector<std::vector<float>>& queries, const std::vector<std::vector<long>>& ours,
                          const std::vector<std::vector<long>>& numpy);

}  // namespace qv::bench
