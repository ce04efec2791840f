// Stored digits of the tabulated Gauss-Hermite rules (defined in quadrature_tables.cpp).
#pragma once

namespace ortavel_core::quadrature::tables {

// Built-in constant rules, full arrays in ascending node order.
extern const double kNodes7[7], kWeights7[7];
extern const double kNodes11[11], kWeights11[11];
extern const double kNodes15[15], kWeights15[15];
extern const double kNodes21[21], kWeights21[21];
extern const double kNodes31[31], kWeights31[31];
extern const double kNodes41[41], kWeights41[41];

// Half tables: node 0.0 followed by the positive nodes ascending, and their weights.
extern const double kHalfNodes61[31], kHalfWeights61[31];
extern const double kHalfNodes121[61], kHalfWeights121[61];

// Full arrays of the 81-node rule.
extern const double kNodes81[81], kWeights81[81];

}  // namespace ortavel_core::quadrature::tables
