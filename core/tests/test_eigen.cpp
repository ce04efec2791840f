/*
 * Checks the correlation matrix, the constant-column test it needs, and the symmetric eigensolver,
 * in the order the factor routines would chain them. Data and matrices are flat row-major vectors,
 * and eigenvectors are stored as columns, so component r of vector c is at r * p + c. Results are
 * compared with numpy where values are known and otherwise with the defining equations, which do
 * not depend on the sign of an eigenvector. The last test feeds a computed correlation matrix into
 * the solver.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "eigen.hpp"
#include "lib/column.hpp"
#include "rng.hpp"

using namespace ortavel_core;
using std::vector;

TEST(CorrelationMatrix, MatchesNumpyCorrcoef) {
  const vector<double> x{1.0, 2.0, 0.5,  2.0, 1.0, 1.5, 3.0, 4.0, -0.5,
                         4.0, 3.0, 2.5,  5.0, 6.5, 1.0, 6.0, 5.0, 0.0};
  // numpy.corrcoef(x, rowvar=False)
  const double ref[3][3] = {{1.0, 0.8109341147336697, -0.04948716593053935},
                            {0.8109341147336698, 1.0, -0.31468711814586786},
                            {-0.049487165930539354, -0.3146871181458679, 0.9999999999999998}};
  auto r = parallel::correlation_matrix(x, 6, 3);
  ASSERT_TRUE(r.ok());
  for (int i = 0; i < 3; ++i) {
    // The diagonal must be exactly 1, although numpy leaves 0.9999999999999998 in one place.
    EXPECT_EQ((*r)[i * 3 + i], 1.0);
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR((*r)[i * 3 + j], ref[i][j], 1e-15);
      // Symmetry is required to the last bit, which the numpy reference itself does not have.
      EXPECT_EQ((*r)[i * 3 + j], (*r)[j * 3 + i]);
    }
  }
  auto same = parallel::correlation_matrix(vector<double>{1, 1, 2, 2, 4, 4, 7, 7}, 4, 2);
  ASSERT_TRUE(same.ok());
  EXPECT_NEAR((*same)[1], 1.0, 1e-15);
  // No columns is a valid input with an empty result, unlike no rows, which fails in the next
  // test.
  EXPECT_TRUE(parallel::correlation_matrix({}, 5, 0)->empty());
}

TEST(CorrelationMatrix, ColumnFailuresInColumnOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    vector<double> data;
    std::size_t n, p;
    const char* message;
  };
  // The lowest failing column decides the message, whatever its kind of failure. In the first case
  // columns 1 and 2 are both constant and 1 is named; with NaN in column 1 and a constant column 2
  // the overflow message wins, and with a constant column 0 before a NaN column the variance
  // message wins. The value 1e200 is finite, but its square exceeds the range of a double.
  const Case cases[] = {
      {{1, 3, 5, 2, 3, 5, 3, 3, 5}, 3, 3, "column 1 has zero variance; Pearson correlation undefined"},
      {{1, 3, 2, 3, 3, 3}, 3, 2, "column 1 has zero variance; Pearson correlation undefined"},
      // Constants whose mean is rounded: the centred sum of squares is some 1e-34, not 0.
      {{1, 0.1, 2, 0.1, 4, 0.1}, 3, 2, "column 1 has zero variance; Pearson correlation undefined"},
      {{0.7, 1, 0.7, 2, 0.7, 0, 0.7, 5, 0.7, 4, 0.7, 3}, 6, 2, "column 0 has zero variance; Pearson correlation undefined"},
      {{1, 2, 7, 2, nan, 7, 3, 1, 7}, 3, 3, "column 1 magnitude overflows the correlation computation"},
      {{1, 2, 7, 2, inf, 7, 3, 1, 7}, 3, 3, "column 1 magnitude overflows the correlation computation"},
      {{4, 2, 4, nan, 4, 1}, 3, 2, "column 0 has zero variance; Pearson correlation undefined"},
      {{1e200, 1, -1e200, 2, 3e200, 3}, 3, 2, "column 0 magnitude overflows the correlation computation"},
      {{}, 0, 2, "column 0 magnitude overflows the correlation computation"},
  };
  for (const auto& c : cases) {
    auto r = parallel::correlation_matrix(c.data, c.n, c.p);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(ConstantColumn, ExactAndWithinRounding) {
  // Two interleaved columns (stride 2): column 0 constant at 0.7, column 1 varying.
  const vector<double> x{0.7, 1.0, 0.7, 2.0, 0.7, 3.0, 0.7, 5.0};
  // The arguments after the pointer are the count, the stride, the column's mean and its centred
  // sum of squares. The caller supplies the last two, here a sum of 1e-34 such as rounding leaves
  // behind.
  EXPECT_TRUE(constant_column(x.data(), 4, 2, 0.7, 1e-34));
  // Starting one element later selects column 1: its mean is 11 / 4 = 2.75 and its squared
  // deviations add up to 8.75.
  EXPECT_FALSE(constant_column(x.data() + 1, 4, 2, 2.75, 8.75));
  // Values an ulp apart: a spread of rounding at the column's magnitude.
  const double a = 0.3, b = std::nextafter(0.3, 1.0);
  const vector<double> ulps{a, b, a, b};
  const double m = (a + a + b + b) / 4;
  double ss = 0;
  for (double v : ulps) ss += (v - m) * (v - m);
  // Makes sure the next check is not met merely by a sum of zero.
  EXPECT_GT(ss, 0.0);
  EXPECT_TRUE(constant_column(ulps.data(), 4, 1, m, ss));
  // A spread far below the magnitude but above its rounding is data.
  const vector<double> far{1e9, 1e9 + 1e-3, 1e9 - 1e-3, 1e9};
  // Neighbouring doubles near 1e9 are about 1.2e-7 apart, so deviations of 1e-3 are thousands of
  // steps wide. Their squares add up to 2e-6.
  EXPECT_FALSE(constant_column(far.data(), 4, 1, 1e9, 2e-6));
  // With a sum of exactly zero the same values count as constant: the sum passed in decides, not
  // only the data.
  EXPECT_TRUE(constant_column(far.data(), 4, 1, 1e9, 0.0));
}

namespace {

// Checks a decomposition from its definition: eigenvalues in descending order, m * v = lambda * v
// for each column, and orthonormal columns. No reference vectors are needed, so it works for a
// matrix of any size and for either sign of a vector.
void expect_eigen_pairs(const vector<double>& m, std::size_t p, const factor::SymmetricEigen& e) {
  // The largest absolute eigenvalue makes the residual tolerance relative to the size of the
  // matrix.
  double scale = 0;
  for (double v : e.eigenvalues) scale = std::fmax(scale, std::fabs(v));
  for (std::size_t c = 0; c < p; ++c) {
    if (c + 1 < p) {
      EXPECT_GE(e.eigenvalues[c], e.eigenvalues[c + 1]);
    }
    for (std::size_t r = 0; r < p; ++r) {
      double av = 0;
      for (std::size_t k = 0; k < p; ++k) av += m[r * p + k] * e.eigenvectors[k * p + c];
      EXPECT_NEAR(av, e.eigenvalues[c] * e.eigenvectors[r * p + c], 1e-12 * scale);
    }
    for (std::size_t d = 0; d < p; ++d) {
      double dot = 0;
      for (std::size_t k = 0; k < p; ++k) dot += e.eigenvectors[k * p + c] * e.eigenvectors[k * p + d];
      // The residual check alone would accept a zero vector or the same vector twice; unit length
      // and orthogonality rule both out.
      EXPECT_NEAR(dot, c == d ? 1.0 : 0.0, 1e-13);
    }
  }
}

}  // namespace

TEST(SymmetricEigen, MatchesNumpyEigh) {
  const vector<double> m{4.0, 1.0, -2.0, 0.5, 1.0, 3.0, 0.0, 1.5, -2.0, 0.0, 5.0, -1.0, 0.5, 1.5, -1.0, 2.0};
  // numpy.linalg.eigh, reordered descending; eigenvector signs are arbitrary there.
  const double vals[4] = {7.049516273036417, 3.858181525316085, 2.451023793733475, 0.6412784079140228};
  // Each row here is one eigenvector, the transpose of the solver's layout, hence vecs[c][r]
  // against r * 4 + c below.
  const double vecs[4][4] = {{-0.5945906956414901, -0.24833557307366316, 0.7139311730915298, -0.2740321657960899},
                             {0.08722078695067853, 0.7762413031407325, 0.4907946041520673, 0.385956772394653},
                             {-0.7684537311235716, 0.11794454941952459, -0.4189018345482395, 0.4691366532222848},
                             {-0.219848361609848, 0.5673340865017529, -0.27192680933568647, -0.7455565320988073}};
  auto e = factor::symmetric_eigen_desc(m, 4);
  ASSERT_TRUE(e.ok());
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(e->eigenvalues[c], vals[c], 1e-13);
    double dot = 0;
    for (int r = 0; r < 4; ++r) dot += e->eigenvectors[r * 4 + c] * vecs[c][r];
    // Two unit vectors have a dot product of 1 or -1 only when they are equal up to sign.
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-13) << c;
  }
  expect_eigen_pairs(m, 4, *e);
}

TEST(SymmetricEigen, RotationSignsOrderAndTrivialSizes) {
  auto two = factor::symmetric_eigen_desc(vector<double>{2, 1, 1, 2}, 2);
  ASSERT_TRUE(two.ok());
  const double h = 1.0 / std::sqrt(2.0);
  EXPECT_NEAR(two->eigenvalues[0], 3.0, 1e-15);
  EXPECT_NEAR(two->eigenvalues[1], 1.0, 1e-15);
  // Columns (1, 1)/sqrt(2) and (1, -1)/sqrt(2), signs as the rotation leaves them.
  EXPECT_NEAR(two->eigenvectors[0], h, 1e-15);
  EXPECT_NEAR(two->eigenvectors[2], h, 1e-15);
  EXPECT_NEAR(two->eigenvectors[1], h, 1e-15);
  EXPECT_NEAR(two->eigenvectors[3], -h, 1e-15);

  auto diag = factor::symmetric_eigen_desc(vector<double>{1, 0, 0, 0, 5, 0, 0, 0, 3}, 3);
  ASSERT_TRUE(diag.ok());
  EXPECT_EQ(diag->eigenvalues, (vector<double>{5, 3, 1}));
  // The eigenvalues 5, 3 and 1 come from positions 1, 2 and 0, so the columns are those unit
  // vectors in that order. This shows that the vectors are moved together with their values when
  // sorted.
  EXPECT_EQ(diag->eigenvectors, (vector<double>{0, 0, 1, 1, 0, 0, 0, 1, 0}));

  auto ident = factor::symmetric_eigen_desc(vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}, 3);
  ASSERT_TRUE(ident.ok());
  EXPECT_EQ(ident->eigenvectors, (vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));  // ties keep index order

  auto one = factor::symmetric_eigen_desc(vector<double>{-2.5}, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->eigenvalues, vector<double>{-2.5});
  EXPECT_EQ(one->eigenvectors, vector<double>{1.0});
  auto none = factor::symmetric_eigen_desc({}, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->eigenvalues.empty() && none->eigenvectors.empty());
}

TEST(SymmetricEigen, CorrelationSizedMatrix) {
  // A 30 x 30 correlation matrix of random data: the size the factor routines work with.
  const std::size_t n = 200, p = 30;
  Lcg64 rng(7);
  vector<double> x(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    // One draw shared by the whole row correlates the columns, so the matrix is clearly not the
    // identity.
    const double common = rng.normal();
    for (std::size_t j = 0; j < p; ++j) x[i * p + j] = 0.6 * common + rng.normal();
  }
  auto r = parallel::correlation_matrix(x, n, p);
  ASSERT_TRUE(r.ok());
  auto e = factor::symmetric_eigen_desc(*r, p);
  ASSERT_TRUE(e.ok());
  // The eigenvalues add up to the trace, which for a correlation matrix is its number of columns,
  // here 30.
  double trace = 0;
  for (double v : e->eigenvalues) trace += v;
  EXPECT_NEAR(trace, static_cast<double>(p), 1e-11);
  expect_eigen_pairs(*r, p, *e);
  // The values alone come from the same sweeps: the same bits, without the vectors.
  auto values = factor::symmetric_eigenvalues_desc(*r, p);
  ASSERT_TRUE(values.ok());
  // Exact comparison means a change to the sweeps or the sorting has to be made for both functions
  // alike.
  EXPECT_EQ(*values, e->eigenvalues);
}
