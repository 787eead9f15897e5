// Rank-by-rank comparison with a rounding-bound tie rule (see answer_check.h).
#include "answer_check.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace qv::bench {
namespace {

// Holds while n * u is below 1. For n = 768 it gives about 4.58e-5.
double gamma(std::size_t n) {
  const double u = std::ldexp(1.0, -24);
  return static_cast<double>(n) * u / (1.0 - static_cast<double>(n) * u);
}

struct Exact {
  double cosine;
  double bound;
};

// The exact cosine of row `id` with `query`, and its error bound.
bool exact_score(std::ifstream& matrix, std::size_t dim, const std::vector<float>& query, long id, Exact& out) {
  std::vector<float> row(dim);
  // Clears a failed or end-of-file state, which would make the next read fail too.
  matrix.clear();
  // Rows are packed without a header: with dim 768, row 10 starts at byte 10 * 768 * 4 = 30720.
  matrix.seekg(static_cast<std::streamoff>(static_cast<std::size_t>(id) * dim * sizeof(float)));
  if (id < 0 || !matrix.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(dim * sizeof(float)))) {
    return false;
  }
  double dot = 0, magnitudes = 0, qq = 0, rr = 0;
  for (std::size_t j = 0; j < dim; ++j) {
    // Widening first makes each product exact, as two 24-bit significands fit in a double's 53
    // bits.
    const double q = query[j], r = row[j];
    dot += q * r;
    magnitudes += std::fabs(q * r);
    qq += q * q;
    rr += r * r;
  }
  const double norms = std::sqrt(qq) * std::sqrt(rr);
  out.cosine = dot / norms;
  // The last term grows as the lengths leave 1: with norms 1.0001 and cosine 0.5, dot is 0.50005
  // and the term adds 0.00005.
  out.bound = gamma(dim) * magnitudes / norms + gamma(dim + 4) * std::fabs(out.cosine) + std::fabs(out.cosine - dot);
  return true;
}

}  // namespace

// Judges each rank alone, so two neighbours in swapped order count as two differing ranks. The
// matrix is read only where ids differ. If a read fails, the counts so far are returned with error
// set.
AnswerCheck check_answers(const std::filesystem::path& matrix_path, std::size_t dim,
                          const std::vector<std::vector<float>>& queries, const std::vector<std::vector<long>>& ours,
                          const std::vector<std::vector<long>>& numpy) {
  AnswerCheck check;
  std::ifstream matrix(matrix_path, std::ios::binary);
  if (!matrix) {
    check.error = "cannot open " + matrix_path.string();
    return check;
  }
  const std::size_t count = std::min({queries.size(), ours.size(), numpy.size()});
  for (std::size_t q = 0; q < count; ++q) {
    ++check.queries;
    if (ours[q].size() != numpy[q].size()) ++check.short_answers;
    const std::size_t ranks = std::min(ours[q].size(), numpy[q].size());
    for (std::size_t i = 0; i < ranks; ++i) {
      ++check.ranks;
      if (ours[q][i] == numpy[q][i]) {
        ++check.same;
        continue;
      }
      Exact a{}, b{};
      if (!exact_score(matrix, dim, queries[q], ours[q][i], a) ||
          !exact_score(matrix, dim, queries[q], numpy[q][i], b)) {
        check.error = "cannot read rows " + std::to_string(ours[q][i]) + " and " + std::to_string(numpy[q][i]);
        return check;
      }
      const double gap = std::fabs(a.cosine - b.cosine);
      // With bounds of 5e-5 each, a gap of 8e-5 is a tie and 1.2e-4 a mismatch.
      if (gap <= a.bound + b.bound) {
        ++check.ties;
        check.widest_tie = std::max(check.widest_tie, gap);
      } else {
        ++check.mismatches;
      }
    }
  }
  // With 32 queries and answers to only 30 from one side, this adds 2.
  check.short_answers += queries.size() - count;  // queries a side did not answer at all
  return check;
}

}  // namespace qv::bench
