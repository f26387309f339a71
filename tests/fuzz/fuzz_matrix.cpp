// libFuzzer target for the dense matrix: decodes its bytes into a sequence of operations on a few
// matrices and checks every result, and every exception, against a plain model kept beside them.
//
// The model is a row-major std::vector<double> with the straightforward loops of each operation, in
// the same order of rounding, so results must agree bit for bit (two NaNs count as equal: their
// payloads are not part of a result). Shapes that would fail an assertion are skipped, since the
// assertion stops the process by design. Dimensions are decoded from the whole int range, but a
// matrix is only made when it is small or has no elements; larger valid shapes are skipped, and the
// invalid ones must throw before allocating anything.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "matrix.h"

namespace {

// A made matrix has at most this many rows and columns, or no elements and at most kEmptyDim of
// either; this keeps every product small.
constexpr int kMaxDim = 64;
// Larger than kMaxDim, so that a matrix without elements may have a long side. Since a 256 x 0
// matrix times a 0 x 256 one gives 256 x 256 zeros, a slot can come to hold more than kMaxDim rows
// or columns, but never more than kEmptyDim of either.
constexpr int kEmptyDim = 256;
// So few that an operation often draws the same slot as target and source, which exercises
// aliasing.
constexpr int kSlots = 4;
// Bounds the time of one input. Also the operation number that the last comparison in run reports,
// one past the last real step.
constexpr int kMaxOps = 64;

// Aborts instead of throwing, so that no catch clause in this driver can take a failed check for
// an exception of the library; libFuzzer reports the abort as a crash of the current input.
[[noreturn]] void fail(const char* what, int op) {
    std::fprintf(stderr, "fuzz_matrix: %s (operation %d)\n", what, op);
    std::abort();
}

void check(bool ok, const char* what, int op) {
    if (!ok) {
        fail(what, op);
    }
}

// The bytes are compared because == takes -0.0 for 0.0 and would hide a lost sign.
bool sameValue(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// The reference: shape and row-major elements.
struct Model {
    // data always holds rows * cols elements; the defaults describe the same 0 x 0 matrix that
    // each slot starts with.
    int rows = 0;
    int cols = 0;
    std::vector<double> data;
};

// What the element count rule says about a shape: throws when a dimension is negative or the count
// leaves the int range.
bool shapeThrows(int rows, int cols) {
    // The signs are tested first, as -1 x -1 has the positive count 1. The product is taken in
    // long long: 46341 * 46341 = 2147488281 is above INT_MAX and would overflow an int, while
    // 46340 * 46340 = 2147395600 still fits.
    return rows < 0 || cols < 0 || static_cast<long long>(rows) * cols > INT_MAX;
}

bool shapeIsSmall(int rows, int cols) {
    // Expects a shape that shapeThrows has let through, since negative dimensions would pass here.
    // 64 x 64 and 0 x 200 are small, 1 x 65 is not.
    return (rows <= kMaxDim && cols <= kMaxDim) ||
           (static_cast<long long>(rows) * cols == 0 && rows <= kEmptyDim && cols <= kEmptyDim);
}

// Where (i, j) lands in the model's storage, or -1 when the library must throw std::out_of_range.
long long modelIndex(const Model& m, int i, int j) {
    // Only the flat position counts, not i and j on their own: in a 3 x 4 matrix (0, 5) is element
    // 5 and (1, -1) is element 3, both valid. In long long the ends of the int range cannot
    // overflow, cols being at most kEmptyDim.
    const long long f = static_cast<long long>(i) * m.cols + j;
    if (f < INT_MIN || f > INT_MAX || f < 0 || f >= static_cast<long long>(m.data.size())) {
        return -1;
    }
    return f;
}

// The shape is compared on its own because 2 x 3 and 3 x 2 have equally many elements; the count
// comes before the loop, which indexes both vectors by the library's size.
void expectEqual(const Matrix& got, const Model& expected, int op) {
    check(got.numRows() == expected.rows && got.numCols() == expected.cols, "shape differs", op);
    const std::vector<double>& data = got.getData();
    check(data.size() == expected.data.size(), "element count differs", op);
    for (std::size_t f = 0; f < data.size(); ++f) {
        check(sameValue(data[f], expected.data[f]), "element differs", op);
    }
}

// Reads the input front to back; past its end every read gives zeros.
class Reader {
public:
    Reader(const std::uint8_t* bytes, std::size_t size) : bytes(bytes), size(size) {}

    // Asked only between operations: one that begins on the last byte still runs to its end, on
    // zeros.
    bool done() const { return pos >= size; }

    std::uint8_t byte() { return pos < size ? bytes[pos++] : 0; }

    std::uint32_t word() {
        std::uint32_t w = 0;
        // The first byte becomes the highest, whatever the byte order of the host: 01 02 03 04
        // reads as 0x01020304.
        for (int b = 0; b < 4; ++b) {
            w = (w << 8) | byte();
        }
        return w;
    }

    // Mostly small, sometimes negative, huge or anything at all.
    int dimension() {
        // Values at the edges of the count rule: 65536 squared is 2^32, which wraps to 0 in 32
        // bits; 46341 and 46340 lie on either side of the square root of INT_MAX; INT_MAX / 2 + 1
        // is 2^30, whose double just leaves the range.
        static const int huge[] = {65536,   46341,       46340,     INT_MAX, INT_MAX / 2 + 1,
                                   1 << 20, kMaxDim + 1, kEmptyDim, 100000,  INT_MIN};
        const int kind = byte() % 8;
        if (kind < 5) {
            // 0 to kMaxDim inclusive, so empty shapes come up here too.
            return byte() % (kMaxDim + 1);
        }
        if (kind == 5) {
            return -1 - byte() % 3;
        }
        if (kind == 6) {
            return huge[byte() % (sizeof huge / sizeof huge[0])];
        }
        return static_cast<int>(word());
    }

    // Mostly near the storage, sometimes at the ends of the int range.
    int index() {
        const int kind = byte() % 8;
        if (kind < 5) {
            // -4 to 67: a little before the storage, inside it, and past the end of the smaller
            // matrices.
            return byte() % 72 - 4;
        }
        if (kind == 5) {
            return INT_MAX - byte() % 3;
        }
        if (kind == 6) {
            return INT_MIN + byte() % 3;
        }
        return static_cast<int>(word());
    }

    double value() {
        // Chosen to expose a different order or number of roundings: 1e16 + 1.0 rounds back to
        // 1e16, so 1e16, 1.0 and -1e16 sum to 0 or 1 depending on the order. Infinities of
        // opposite sign make NaNs, and the largest values overflow when added.
        static const double special[] = {0.0,
                                         -0.0,
                                         1.0,
                                         0.1,
                                         1e16,
                                         -1e16,
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::denorm_min(),
                                         std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::lowest()};
        const int kind = byte() % 4;
        if (kind == 0) {
            // Whole numbers from -128 to 127, whose sums and products in small matrices are exact.
            return static_cast<std::int8_t>(byte());
        }
        if (kind == 1) {
            return special[byte() % (sizeof special / sizeof special[0])];
        }
        if (kind == 2) {
            // 0 to 15.9375 in sixteenths, fractions that a double holds exactly.
            return byte() / 16.0;
        }
        const std::uint64_t bits = (static_cast<std::uint64_t>(word()) << 32) | word();
        double x = 0.0;
        // Any bit pattern may result, including subnormal numbers and NaNs with arbitrary
        // payloads.
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }

    int slot() { return byte() % kSlots; }

private:
    // Borrowed from the caller, so a Reader must not outlive the input.
    const std::uint8_t* bytes;
    std::size_t size;
    std::size_t pos = 0;
};

// A type of the driver's own, so that apply cannot confuse the exception it provoked with one from
// the library.
struct ThrownByTheFunction {};

// The input selects an operation by its number here, modulo kOperationCount: with 14 operations,
// byte 15 means kGet. Inserting or reordering entries changes what saved inputs do, and
// kOperationCount must stay last.
enum Operation {
    kConstruct,
    kGet,
    kSet,
    kFill,
    kFillSequence,
    kAssign,
    kCopy,
    kTranspose,
    kProduct,
    kSum,
    kDifference,
    kScale,
    kApply,
    kSubMul,
    kOperationCount
};

// Keeps kSlots matrices, each beside its model. Between steps matrices[s] and models[s] agree;
// every step changes both or neither and compares what it touched.
class Driver {
public:
    Driver() {
        for (int s = 0; s < kSlots; ++s) {
            matrices.push_back(std::make_unique<Matrix>(0, 0));
            models.emplace_back();
        }
    }

    // The sweep after the last step covers all slots, and so catches an operation that altered a
    // matrix it was not given.
    void run(Reader& in) {
        for (int op = 0; op < kMaxOps && !in.done(); ++op) {
            step(in, op);
        }
        for (int s = 0; s < kSlots; ++s) {
            expectEqual(*matrices[s], models[s], kMaxOps);
        }
    }

private:
    // Each case reads all its operands before it decides whether to skip, so the next operation
    // starts at the same byte whether or not the shapes fitted. Slots may coincide in every case
    // that draws more than one.
    void step(Reader& in, int op) {
        const int code = in.byte() % kOperationCount;
        switch (code) {
            case kConstruct: {
                const int s = in.slot();
                const int rows = in.dimension();
                const int cols = in.dimension();
                construct(s, rows, cols, op);
                break;
            }
            case kGet: {
                const int s = in.slot();
                const int i = in.index();
                const int j = in.index();
                const long long f = modelIndex(models[s], i, j);
                if (f < 0) {
                    expectOutOfRange([&] { (void)matrices[s]->get(i, j); }, op);
                } else {
                    check(sameValue(matrices[s]->get(i, j), models[s].data[f]), "get differs", op);
                }
                break;
            }
            case kSet: {
                const int s = in.slot();
                const int i = in.index();
                const int j = in.index();
                const double x = in.value();
                const long long f = modelIndex(models[s], i, j);
                if (f < 0) {
                    expectOutOfRange([&] { matrices[s]->set(i, j, x); }, op);
                } else {
                    matrices[s]->set(i, j, x);
                    models[s].data[f] = x;
                    check(sameValue(matrices[s]->get(i, j), x), "set then get differs", op);
                }
                // Runs after a refused set as well, which must leave every element as it was;
                // after an accepted one it shows that only (i, j) changed.
                expectEqual(*matrices[s], models[s], op);
                break;
            }
            case kFill: {
                const int s = in.slot();
                const double x = in.value();
                matrices[s]->fill(x);
                models[s].data.assign(models[s].data.size(), x);
                expectEqual(*matrices[s], models[s], op);
                break;
            }
            case kFillSequence: {
                // Distinct elements through set at (f / cols, f % cols), so misplaced values show.
                const int s = in.slot();
                const double start = in.value();
                const double stride = in.value();
                Model& m = models[s];
                // Without elements the body never runs, which also keeps m.cols == 0 away from the
                // division. In a 3 x 5 matrix, f = 7 goes to (1, 2).
                for (std::size_t f = 0; f < m.data.size(); ++f) {
                    m.data[f] = start + static_cast<double>(f) * stride;
                    const int i = static_cast<int>(f) / m.cols;
                    const int j = static_cast<int>(f) % m.cols;
                    matrices[s]->set(i, j, m.data[f]);
                }
                expectEqual(*matrices[s], m, op);
                break;
            }
            case kAssign: {
                const int target = in.slot();
                const int source = in.slot();
                *matrices[target] = *matrices[source];
                models[target] = models[source];
                expectEqual(*matrices[target], models[target], op);
                // Shows that the assignment left its source alone; with target equal to source it
                // is a check of self-assignment.
                expectEqual(*matrices[source], models[source], op);
                break;
            }
            case kCopy: {
                const int target = in.slot();
                const int source = in.slot();
                // The copy is complete before the slot lets go of its old matrix, so a slot can be
                // copied onto itself.
                matrices[target] = std::make_unique<Matrix>(*matrices[source]);
                models[target] = models[source];
                expectEqual(*matrices[target], models[target], op);
                break;
            }
            case kTranspose: {
                const int target = in.slot();
                const int source = in.slot();
                // A reference into models, which store overwrites when target is source; the
                // expected result is therefore built in full before store is called.
                const Model& a = models[source];
                Model t{a.cols, a.rows, std::vector<double>(a.data.size())};
                for (int i = 0; i < a.rows; ++i) {
                    for (int j = 0; j < a.cols; ++j) {
                        // For a 2 x 3 source, element (0, 2) moves from position 2 to 2 * 2 + 0 =
                        // 4.
                        t.data[static_cast<std::size_t>(j) * a.rows + i] =
                            a.data[static_cast<std::size_t>(i) * a.cols + j];
                    }
                }
                store(target, matrices[source]->transpose(), std::move(t), op);
                break;
            }
            case kProduct: {
                const int target = in.slot();
                const int left = in.slot();
                const int right = in.slot();
                const Model& a = models[left];
                const Model& b = models[right];
                if (a.cols != b.rows) {
                    break;  // the product asserts
                }
                Model c{a.rows, b.cols,
                        std::vector<double>(static_cast<std::size_t>(a.rows) * b.cols)};
                for (int i = 0; i < a.rows; ++i) {
                    for (int j = 0; j < b.cols; ++j) {
                        // Starting from +0.0 matters for signs and empty sums: products that are
                        // all -0.0 add up to +0.0, and a 3 x 0 matrix times a 0 x 2 one is six
                        // times +0.0.
                        double s = 0.0;
                        for (int k = 0; k < a.cols; ++k) {
                            // The product is rounded in a statement of its own, then added: two
                            // roundings per step, where a fused multiply-add would have one.
                            const double term = a.data[static_cast<std::size_t>(i) * a.cols + k] *
                                                b.data[static_cast<std::size_t>(k) * b.cols + j];
                            s = s + term;
                        }
                        c.data[static_cast<std::size_t>(i) * b.cols + j] = s;
                    }
                }
                store(target, *matrices[left] * *matrices[right], std::move(c), op);
                break;
            }
            case kSum:
            case kDifference: {
                const bool sum = code == kSum;
                const int target = in.slot();
                const int left = in.slot();
                const int right = in.slot();
                const Model& a = models[left];
                const Model& b = models[right];
                if (a.rows != b.rows || a.cols != b.cols) {
                    break;  // the element-wise operators assert
                }
                Model r{a.rows, a.cols, std::vector<double>(a.data.size())};
                for (std::size_t f = 0; f < a.data.size(); ++f) {
                    r.data[f] = sum ? a.data[f] + b.data[f] : a.data[f] - b.data[f];
                }
                store(target,
                      sum ? *matrices[left] + *matrices[right] : *matrices[left] - *matrices[right],
                      std::move(r), op);
                break;
            }
            case kScale: {
                const int target = in.slot();
                const int source = in.slot();
                const double x = in.value();
                // scaled returns a new model, so target may be source.
                store(target, *matrices[source] * x, scaled(models[source], x), op);
                break;
            }
            case kApply:
                apply(in, op);
                break;
            case kSubMul: {
                const int target = in.slot();
                const int source = in.slot();
                const double x = in.value();
                Model& a = models[target];
                const Model& b = models[source];
                if (a.rows != b.rows || a.cols != b.cols) {
                    break;  // the difference inside asserts
                }
                // The scaled operand is rounded before the subtraction, giving two roundings per
                // element, as in a scaling followed by a difference.
                const Model s = scaled(b, x);
                for (std::size_t f = 0; f < a.data.size(); ++f) {
                    a.data[f] = a.data[f] - s.data[f];
                }
                matrices[target]->sub_mul(x, *matrices[source]);
                expectEqual(*matrices[target], a, op);
                // If both slots are the same, b is the model just updated and this repeats the
                // check above; otherwise it shows that the source was only read.
                expectEqual(*matrices[source], b, op);
                break;
            }
            default:
                break;
        }
    }

    // An invalid shape must throw and leaves the slot alone, as does a valid one too large to
    // make; a small one replaces the slot's matrix.
    void construct(int s, int rows, int cols, int op) {
        if (shapeThrows(rows, cols)) {
            bool threw = false;
            try {
                const Matrix m(rows, cols);
            } catch (const std::length_error&) {
                threw = true;
            } catch (...) {
                fail("construction threw something other than std::length_error", op);
            }
            check(threw, "construction of an invalid shape did not throw", op);
            return;
        }
        if (static_cast<long long>(rows) * cols == 0) {
            // Without elements any valid shape is cheap to make, however long its sides.
            const Matrix m(rows, cols);
            // Comes before the size limit, so that a shape like 0 x INT_MAX is tried too, though
            // it is not kept in the slot.
            expectEqual(m, Model{rows, cols, {}}, op);
        }
        if (!shapeIsSmall(rows, cols)) {
            return;  // valid, but too large to make here
        }
        matrices[s] = std::make_unique<Matrix>(rows, cols);
        // The model's elements start as +0.0, so a new matrix must be all +0.0, sign included.
        models[s] = Model{rows, cols, std::vector<double>(static_cast<std::size_t>(rows) * cols)};
        expectEqual(*matrices[s], models[s], op);
    }

    // Works out beforehand which exception, if any, must come, then accepts only that outcome.
    // Kinds 3 and 4 record their arguments, to check the order and number of the calls.
    void apply(Reader& in, int op) {
        const int target = in.slot();
        const int source = in.slot();
        const int kind = in.byte() % 5;
        const double c = in.value();
        // The number of calls that succeed before kind 4 throws: with 2, the third call throws. A
        // matrix with no more than throwAt elements never gets that far.
        const std::size_t throwAt = in.byte() % 8;
        const Model& a = models[source];

        std::vector<double> seen;
        std::function<double(double)> g;
        std::function<double(double)> reference;
        switch (kind) {
            case 0:
                break;  // empty
            case 1:
                g = reference = [](double x) { return x * x; };
                break;
            case 2:
                g = reference = [c](double x) { return x + c; };
                break;
            case 3:
                g = [&seen](double x) {
                    seen.push_back(x);
                    return -x;
                };
                reference = [](double x) { return -x; };
                break;
            default:
                g = [&seen, throwAt](double x) {
                    if (seen.size() == throwAt) {
                        throw ThrownByTheFunction();
                    }
                    seen.push_back(x);
                    return x;
                };
                reference = [](double x) { return x; };
                break;
        }

        // An empty function can only throw when it is called, so on a matrix without elements
        // apply must succeed even then.
        const bool emptyThrows = kind == 0 && !a.data.empty();
        const bool functionThrows = kind == 4 && throwAt < a.data.size();
        try {
            Matrix result = matrices[source]->apply(g);
            check(!emptyThrows, "apply with an empty function did not throw", op);
            check(!functionThrows, "apply swallowed the function's exception", op);
            Model r{a.rows, a.cols, std::vector<double>(a.data.size())};
            for (std::size_t f = 0; f < a.data.size(); ++f) {
                r.data[f] = reference(a.data[f]);
            }
            if (kind >= 3) {
                check(seen.size() == a.data.size(), "apply called the function too often", op);
                for (std::size_t f = 0; f < seen.size(); ++f) {
                    check(sameValue(seen[f], a.data[f]), "apply left row-major order", op);
                }
            }
            // Must precede store, which replaces the model behind a when target is source.
            expectEqual(*matrices[source], a, op);
            store(target, result, std::move(r), op);
        } catch (const std::bad_function_call&) {
            check(emptyThrows, "apply threw std::bad_function_call", op);
            expectEqual(*matrices[source], a, op);
        } catch (const ThrownByTheFunction&) {
            check(functionThrows, "apply threw the function's exception", op);
            // Exactly the calls before the throwing one were recorded, so none followed it.
            check(seen.size() == throwAt, "apply went on after the function threw", op);
            expectEqual(*matrices[source], a, op);
        }
    }

    void expectOutOfRange(const std::function<void()>& access, int op) {
        try {
            access();
        } catch (const std::out_of_range&) {
            return;
        } catch (...) {
            fail("element access threw something other than std::out_of_range", op);
        }
        fail("element access outside the storage did not throw", op);
    }

    // Compares first, then puts the result into the slot by copy assignment. That assignment is
    // not compared here; a later step on the slot or the sweep in run does it.
    void store(int s, const Matrix& result, Model&& expected, int op) {
        expectEqual(result, expected, op);
        *matrices[s] = result;
        models[s] = std::move(expected);
    }

    static Model scaled(const Model& a, double x) {
        Model r{a.rows, a.cols, std::vector<double>(a.data.size())};
        for (std::size_t f = 0; f < a.data.size(); ++f) {
            r.data[f] = a.data[f] * x;
        }
        return r;
    }

    // Held by pointer so that construction and copying can put a new object in a slot, while store
    // assigns to the existing one.
    std::vector<std::unique_ptr<Matrix>> matrices;
    std::vector<Model> models;
};

}  // namespace

// Every input gets a fresh Driver, so no state passes from one to the next and a failure can be
// repeated from its input alone. An empty input only compares the initial slots.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Reader in(bytes, size);
    Driver driver;
    driver.run(in);
    return 0;
}
