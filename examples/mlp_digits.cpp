// Trains a 64 -> hidden -> 10 neural network on the 8 x 8 handwritten digits by mini-batch SGD.
// Each batch is a distributed matrix with one sample per column, split by columns over the
// processes: the forward pass and the softmax are local to each process's columns, and the weight
// and bias gradients are transposed products that sum over the samples of every process. With the
// ascending sum order those sums do not depend on how the columns are split, so the trained weights
// are the same, bit for bit, at every process count.
//
//   mpiexec -n 2 build/release/examples/mlp_digits --data build/data/digits.csv.gz
//
// The data file is digits.csv.gz (scripts/fetch-digits fetches it): one sample per line, 64 pixels
// from 0 to 16 and a label from 0 to 9, comma-separated. Every fifth sample tests the network and
// the others (80 %) train it. Rank 0 prints one line per epoch, writes the same figures to mlp.csv
// in the working directory, and ends with "test accuracy A, weights H", H being the 64-bit FNV-1a
// hash of the bytes of every weight and bias, layer by layer, each matrix row-major.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <mpi.h>
#include <zlib.h>

#include "distributedmatrix.h"
#include "globals.h"
#include "matrix.h"

namespace {

// ---- The data. ----

constexpr int kPixels = 64;
constexpr int kClasses = 10;
// The digits file decompresses to about 330 KB; anything far larger is not that file.
constexpr std::size_t kMaxTextBytes = 16u << 20;

struct Digits {
    int count = 0;
    std::vector<double> pixels;  // count * kPixels values scaled to [0, 1], sample by sample
    std::vector<int> labels;     // count labels from 0 to 9
};

/// The whole decompressed text of a gzip file: one gzip stream, or several one after another as
/// gzip writes them, and nothing after the last. Throws std::runtime_error with the reason.
std::string readGzip(const std::string& path) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open the data file " + path + ": " +
                                 (errno != 0 ? std::strerror(errno) : "unknown error"));
    }
    // The compressed file is smaller than the text it holds, so the text's limit bounds it too.
    std::string packed;
    std::vector<char> buffer(1 << 16);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
           file.gcount() > 0) {
        packed.append(buffer.data(), static_cast<std::size_t>(file.gcount()));
        if (packed.size() > kMaxTextBytes) {
            throw std::runtime_error("the data file " + path +
                                     " is larger than 16 MiB; it is not the digits");
        }
    }
    if (file.bad()) {
        throw std::runtime_error("cannot read the data file " + path);
    }
    const auto isGzipHeader = [&](std::size_t at) {
        return packed.size() - at >= 2 && static_cast<unsigned char>(packed[at]) == 0x1f &&
               static_cast<unsigned char>(packed[at + 1]) == 0x8b;
    };
    if (!isGzipHeader(0)) {
        throw std::runtime_error("the data file " + path + " is not gzip-compressed");
    }

    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        throw std::runtime_error("cannot decompress the data file " + path + ": out of memory");
    }
    std::string text;
    std::string failure;
    stream.next_in = reinterpret_cast<Bytef*>(&packed[0]);
    stream.avail_in = static_cast<uInt>(packed.size());
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        const int code = inflate(&stream, Z_NO_FLUSH);
        text.append(buffer.data(), buffer.size() - stream.avail_out);
        if (text.size() > kMaxTextBytes) {
            failure = " decompresses to more than 16 MiB; it is not the digits";
            break;
        }
        if (code == Z_STREAM_END) {
            // Another gzip stream may follow; anything else after the stream is refused.
            const std::size_t at = packed.size() - stream.avail_in;
            if (stream.avail_in == 0) {
                break;
            }
            if (!isGzipHeader(at)) {
                failure = " has " + std::to_string(stream.avail_in) +
                          " bytes of trailing data after the gzip stream, at byte " +
                          std::to_string(at);
                break;
            }
            inflateReset(&stream);
            continue;
        }
        if (code == Z_OK) {
            continue;
        }
        if (code == Z_BUF_ERROR && stream.avail_in == 0) {
            failure = " is damaged: the gzip stream ends early";
        } else {
            failure = std::string(" is damaged: ") +
                      (stream.msg != nullptr ? stream.msg : "the gzip stream is invalid");
        }
        break;
    }
    inflateEnd(&stream);
    if (!failure.empty()) {
        throw std::runtime_error("the data file " + path + failure);
    }
    return text;
}

/// Parses the decompressed text: one sample per line. Throws std::runtime_error naming the line.
Digits parseDigits(const std::string& text, const std::string& path) {
    Digits digits;
    std::size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string row = text.substr(pos, end - pos);
        pos = end + 1;
        ++line;
        if (!row.empty() && row.back() == '\r') {
            row.pop_back();
        }
        if (row.empty()) {
            continue;
        }
        const std::string where = path + ", line " + std::to_string(line) + ": ";
        std::vector<int> values;
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = row.find(',', start);
            const std::string field =
                row.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Plain decimal integers: digits only, without sign, space, point or prefix.
            const bool digitsOnly = !field.empty() && field.size() <= 2 &&
                                    field.find_first_not_of("0123456789") == std::string::npos;
            const int value = digitsOnly ? std::stoi(field) : -1;
            if (value < 0 || value > 16) {
                throw std::runtime_error(where + "field " + std::to_string(values.size() + 1) +
                                         " is '" + field + "', not a whole number from 0 to 16");
            }
            values.push_back(value);
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        if (values.size() != kPixels + 1) {
            throw std::runtime_error(where + "expected 65 values (64 pixels and a label), found " +
                                     std::to_string(values.size()));
        }
        if (values.back() >= kClasses) {
            throw std::runtime_error(where + "the label is " + std::to_string(values.back()) +
                                     ", not a digit");
        }
        for (int i = 0; i < kPixels; ++i) {
            digits.pixels.push_back(values[i] / 16.0);
        }
        digits.labels.push_back(values.back());
        ++digits.count;
    }
    // Every fifth sample tests and the others train: fewer than 5 leave no test sample.
    if (digits.count < 5) {
        throw std::runtime_error("the data file " + path + " holds " +
                                 std::to_string(digits.count) +
                                 " samples, too few to split into training and test sets (at "
                                 "least 5: every fifth sample tests)");
    }
    return digits;
}

/// Rank 0 reads the file and sends the samples to every process. Collective. On a read error
/// rank 0 prints it and every process returns false.
bool loadDigits(const std::string& path, int rank, Digits& digits) {
    int count = 0;
    if (rank == 0) {
        try {
            digits = parseDigits(readGzip(path), path);
            count = digits.count;
        } catch (const std::exception& e) {
            std::cerr << "mlp_digits: " << e.what() << "\n";
            count = -1;
        }
    }
    MPI_Bcast(&count, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (count < 0) {
        return false;
    }
    digits.count = count;
    digits.pixels.resize(static_cast<std::size_t>(count) * kPixels);
    digits.labels.resize(count);
    MPI_Bcast(digits.pixels.data(), count * kPixels, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    MPI_Bcast(digits.labels.data(), count, MPI_INT, 0, MPI_COMM_WORLD);
    return true;
}

/// The samples at positions first .. first + cols - 1 of samples, one per column: 64 x cols.
DistributedMatrix makeBatch(const Digits& digits, const std::vector<int>& samples, int first,
                            int cols) {
    return DistributedMatrix::generate(kPixels, cols, [&](int i, int j) {
        return digits.pixels[static_cast<std::size_t>(samples[first + j]) * kPixels + i];
    });
}

// ---- The network. ----

/// One layer, out = weights * in + bias, its matrices owned by a Node of the registry.
struct Layer {
    Matrix* weights;
    Matrix* bias;
};

/// A layer of outputs x inputs weights drawn uniformly from +-sqrt(6 / inputs) and zero biases,
/// registered in a Node, which owns both matrices until clear_nodes.
Layer addLayer(int outputs, int inputs, std::mt19937_64& engine) {
    auto* weights = new Matrix(outputs, inputs);
    auto* bias = new Matrix(outputs, 1);
    auto* node = new Node;
    node->firstMatrix = weights;
    node->secondMatrix = bias;
    try {
        push_node(node);
    } catch (...) {
        delete node;
        throw;
    }
    // The engine's output is fixed by the standard; the distributions' algorithms are not, so the
    // uniform draw is made here: the top 53 bits as a fraction in [0, 1).
    const double limit = std::sqrt(6.0 / inputs);
    for (int i = 0; i < outputs; ++i) {
        for (int j = 0; j < inputs; ++j) {
            const double u = static_cast<double>(engine() >> 11) * 0x1.0p-53;
            weights->set(i, j, (2.0 * u - 1.0) * limit);
        }
    }
    return {weights, bias};
}

struct Network {
    Layer hidden;
    Layer output;
};

Network makeNetwork(int hiddenUnits, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    Network network;
    network.hidden = addLayer(hiddenUnits, kPixels, engine);
    network.output = addLayer(kClasses, hiddenUnits, engine);
    return network;
}

/// weights * x + bias * ones: the bias added to every column. Local.
DistributedMatrix affine(const Layer& layer, const DistributedMatrix& x,
                         const DistributedMatrix& ones) {
    return DistributedMatrix::applyBinary(
        multiply(*layer.weights, x), multiply(*layer.bias, ones),
        [](double product, double bias) { return product + bias; });
}

/// The softmax of each column of z, computed on this process's columns. Local.
DistributedMatrix softmax(const DistributedMatrix& z) {
    const Matrix& block = z.getLocalData();
    Matrix result(block.numRows(), block.numCols());
    for (int localCol = 0; localCol < block.numCols(); ++localCol) {
        // Subtracting the column's largest value keeps exp from overflowing.
        double largest = block.get(0, localCol);
        for (int i = 1; i < block.numRows(); ++i) {
            largest = std::max(largest, block.get(i, localCol));
        }
        double total = 0.0;
        for (int i = 0; i < block.numRows(); ++i) {
            const double e = std::exp(block.get(i, localCol) - largest);
            result.set(i, localCol, e);
            total += e;
        }
        for (int i = 0; i < block.numRows(); ++i) {
            result.set(i, localCol, result.get(i, localCol) / total);
        }
    }
    return DistributedMatrix::fromLocalBlock(z.numRows(), z.numCols(), result);
}

struct Forward {
    DistributedMatrix hiddenSums;     // z1 = W1 x + b1
    DistributedMatrix hiddenOutputs;  // a1 = relu(z1)
    DistributedMatrix probabilities;  // softmax(W2 a1 + b2)
};

Forward forward(const Network& network, const DistributedMatrix& x, const DistributedMatrix& ones) {
    DistributedMatrix z1 = affine(network.hidden, x, ones);
    DistributedMatrix a1 = z1.apply([](double v) { return v > 0.0 ? v : 0.0; });
    DistributedMatrix p = softmax(affine(network.output, a1, ones));
    return {z1, a1, p};
}

/// The cross-entropy summed over the columns and the number of columns whose most probable class
/// is the label. Collective (two sums).
struct Score {
    double loss;
    int correct;
};

Score score(const DistributedMatrix& probabilities, const std::vector<int>& labels) {
    const Matrix& block = probabilities.getLocalData();
    Matrix losses(1, block.numCols());
    Matrix hits(1, block.numCols());
    for (int localCol = 0; localCol < block.numCols(); ++localCol) {
        const int label = labels[probabilities.globalColIndex(localCol)];
        int best = 0;
        for (int i = 1; i < block.numRows(); ++i) {
            if (block.get(i, localCol) > block.get(best, localCol)) {
                best = i;
            }
        }
        // A probability that underflows to 0 would make the loss infinite.
        losses.set(0, localCol, -std::log(std::max(block.get(label, localCol), 1e-300)));
        hits.set(0, localCol, best == label ? 1.0 : 0.0);
    }
    const int cols = probabilities.numCols();
    const double loss = DistributedMatrix::fromLocalBlock(1, cols, losses).sum();
    // A sum of ones and zeros is exact in any order.
    const double correct = DistributedMatrix::fromLocalBlock(1, cols, hits).sum();
    return {loss, static_cast<int>(correct)};
}

/// The gradients of the cross-entropy summed over a batch's samples, in the shapes of the layers.
struct Gradients {
    Matrix hiddenWeights{0, 0};
    Matrix hiddenBias{0, 0};
    Matrix outputWeights{0, 0};
    Matrix outputBias{0, 0};
};

/// Back-propagates the batch x (labels[j] is column j's label) through the network. Collective.
void backward(const Network& network, const DistributedMatrix& x, const std::vector<int>& labels,
              const DistributedMatrix& ones, SumOrder order, Gradients& gradients) {
    const Forward f = forward(network, x, ones);

    // The output error: the probabilities minus the one-hot labels, column by column.
    Matrix outputError = f.probabilities.getLocalData();
    for (int localCol = 0; localCol < outputError.numCols(); ++localCol) {
        const int label = labels[f.probabilities.globalColIndex(localCol)];
        outputError.set(label, localCol, outputError.get(label, localCol) - 1.0);
    }
    const DistributedMatrix delta2 =
        DistributedMatrix::fromLocalBlock(kClasses, x.numCols(), outputError);

    // The output layer's gradients sum the error times the hidden outputs over the samples.
    delta2.multiplyTransposed(f.hiddenOutputs, gradients.outputWeights, order);
    delta2.multiplyTransposed(ones, gradients.outputBias, order);

    // The hidden error: the output error carried back through W2, zero where the unit was off.
    const DistributedMatrix delta1 = DistributedMatrix::applyBinary(
        multiply(network.output.weights->transpose(), delta2), f.hiddenSums,
        [](double error, double sum) { return sum > 0.0 ? error : 0.0; });
    delta1.multiplyTransposed(x, gradients.hiddenWeights, order);
    delta1.multiplyTransposed(ones, gradients.hiddenBias, order);
}

/// 64-bit FNV-1a over the bytes of the elements of m, row-major, continuing from hash.
std::uint64_t fnv1a(std::uint64_t hash, const Matrix& m) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(m.getData().data());
    for (std::size_t b = 0; b < m.getData().size() * sizeof(double); ++b) {
        hash ^= bytes[b];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::uint64_t weightsHash(const Network& network) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    hash = fnv1a(hash, *network.hidden.weights);
    hash = fnv1a(hash, *network.hidden.bias);
    hash = fnv1a(hash, *network.output.weights);
    hash = fnv1a(hash, *network.output.bias);
    return hash;
}

// ---- The program. ----

constexpr std::uint64_t kSeed = 20261221;

struct Options {
    int epochs = 30;
    int hidden = 32;
    int batch = 32;
    double rate = 0.1;
    SumOrder order = SumOrder::Ascending;
    std::string data = "build/data/digits.csv.gz";
    bool gradientCheck = false;
};

const char* const kUsage =
    "usage: mlp_digits [--epochs N] [--hidden N] [--batch N] [--rate R]\n"
    "                  [--sum-order partials|ascending] [--data PATH] [--gradient-check]\n"
    "  --epochs N      passes over the training samples (default 30)\n"
    "  --hidden N      hidden units (default 32)\n"
    "  --batch N       samples per SGD step (default 32)\n"
    "  --rate R        learning rate, a positive number (default 0.1)\n"
    "  --sum-order O   how the gradients sum over the samples (default ascending, the same\n"
    "                  weights at every process count)\n"
    "  --data PATH     digits.csv.gz (default build/data/digits.csv.gz)\n"
    "  --gradient-check  compare the gradients of the first batch with finite differences\n"
    "                  instead of training\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int parseCount(const std::string& option, const std::string& text, int largest) {
    char* stop = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &stop, 10);
    if (text.empty() || *stop != '\0' || errno != 0 || value < 1 || value > largest) {
        throw UsageError(option + " needs a whole number from 1 to " + std::to_string(largest) +
                         ", not '" + text + "'");
    }
    return static_cast<int>(value);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int a = 1; a < argc; ++a) {
        std::string option = argv[a];
        std::string value;
        bool hasValue = false;
        const std::size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            hasValue = true;
        }
        if (option == "--gradient-check" && !hasValue) {
            options.gradientCheck = true;
            continue;
        }
        const bool takesValue = option == "--epochs" || option == "--hidden" ||
                                option == "--batch" || option == "--rate" ||
                                option == "--sum-order" || option == "--data";
        if (!takesValue) {
            throw UsageError("unknown option '" + std::string(argv[a]) + "'");
        }
        if (!hasValue) {
            if (a + 1 >= argc) {
                throw UsageError(option + " needs a value");
            }
            value = argv[++a];
        }
        if (option == "--epochs") {
            options.epochs = parseCount(option, value, 1000000);
        } else if (option == "--hidden") {
            options.hidden = parseCount(option, value, 4096);
        } else if (option == "--batch") {
            options.batch = parseCount(option, value, 1000000);
        } else if (option == "--rate") {
            char* stop = nullptr;
            errno = 0;
            const double rate = std::strtod(value.c_str(), &stop);
            if (value.empty() || *stop != '\0' || errno != 0 || !std::isfinite(rate) ||
                rate <= 0.0) {
                throw UsageError("--rate needs a positive number, not '" + value + "'");
            }
            options.rate = rate;
        } else if (option == "--sum-order") {
            if (value == "partials") {
                options.order = SumOrder::Partials;
            } else if (value == "ascending") {
                options.order = SumOrder::Ascending;
            } else {
                throw UsageError("--sum-order is partials or ascending, not '" + value + "'");
            }
        } else {
            if (value.empty()) {
                throw UsageError("--data needs a file name");
            }
            options.data = value;
        }
    }
    return options;
}

/// A matrix of ones, 1 x cols, distributed like a batch of cols samples.
DistributedMatrix onesRow(int cols) {
    return DistributedMatrix::generate(1, cols, [](int, int) { return 1.0; });
}

/// Compares the gradients of one batch with central differences of the mean loss. Returns the
/// exit status: 0 when every parameter agrees. Collective.
int gradientCheck(const Options& options, const Digits& digits, int rank) {
    const Network network = makeNetwork(options.hidden, kSeed);
    const int cols = std::min(options.batch, digits.count);
    std::vector<int> samples(cols);
    for (int j = 0; j < cols; ++j) {
        samples[j] = j;
    }
    std::vector<int> labels(cols);
    for (int j = 0; j < cols; ++j) {
        labels[j] = digits.labels[samples[j]];
    }
    const DistributedMatrix x = makeBatch(digits, samples, 0, cols);
    const DistributedMatrix ones = onesRow(cols);
    Gradients gradients;
    backward(network, x, labels, ones, options.order, gradients);

    const auto meanLoss = [&]() {
        return score(forward(network, x, ones).probabilities, labels).loss / cols;
    };
    // A step of 1e-5 makes the truncation error of the central difference about 1e-10 times the
    // third derivative, and the rounding error of the loss (about 1e-15) divided by the step about
    // 1e-10; a wrong gradient term is off by far more than the allowed 1e-6 * (1 + |g|).
    const double step = 1e-5;
    double worst = 0.0;
    int checked = 0;
    int failed = 0;
    const std::vector<std::pair<Matrix*, const Matrix*>> pairs = {
        {network.hidden.weights, &gradients.hiddenWeights},
        {network.hidden.bias, &gradients.hiddenBias},
        {network.output.weights, &gradients.outputWeights},
        {network.output.bias, &gradients.outputBias}};
    for (const auto& [parameters, gradient] : pairs) {
        for (int i = 0; i < parameters->numRows(); ++i) {
            for (int j = 0; j < parameters->numCols(); ++j) {
                const double original = parameters->get(i, j);
                parameters->set(i, j, original + step);
                const double above = meanLoss();
                parameters->set(i, j, original - step);
                const double below = meanLoss();
                parameters->set(i, j, original);
                const double numeric = (above - below) / (2.0 * step);
                const double analytic = gradient->get(i, j) / cols;
                const double difference = std::fabs(numeric - analytic);
                worst = std::max(worst, difference);
                ++checked;
                if (difference > 1e-6 * (1.0 + std::fabs(analytic))) {
                    if (rank == 0 && failed < 5) {
                        std::cerr << "mlp_digits: gradient (" << i << ", " << j << ") of a "
                                  << parameters->numRows() << "x" << parameters->numCols()
                                  << " parameter: " << analytic << ", finite difference " << numeric
                                  << "\n";
                    }
                    ++failed;
                }
            }
        }
    }
    if (rank == 0) {
        std::cout << "gradient check: " << checked << " parameters, " << failed
                  << " differ, largest difference " << worst << "\n";
    }
    return failed == 0 ? 0 : 1;
}

int train(const Options& options, const Digits& digits, int rank, int size) {
    Network network = makeNetwork(options.hidden, kSeed);

    // The fixed split: every fifth sample of the file tests, the others train.
    std::vector<int> trainSamples;
    std::vector<int> testSamples;
    for (int j = 0; j < digits.count; ++j) {
        (j % 5 == 4 ? testSamples : trainSamples).push_back(j);
    }
    const int trainCount = static_cast<int>(trainSamples.size());
    const int testCount = static_cast<int>(testSamples.size());
    const auto labelsOf = [&](const std::vector<int>& samples, int first, int cols) {
        std::vector<int> labels(cols);
        for (int j = 0; j < cols; ++j) {
            labels[j] = digits.labels[samples[first + j]];
        }
        return labels;
    };
    const DistributedMatrix trainSet = makeBatch(digits, trainSamples, 0, trainCount);
    const DistributedMatrix testSet = makeBatch(digits, testSamples, 0, testCount);
    const std::vector<int> trainLabels = labelsOf(trainSamples, 0, trainCount);
    const std::vector<int> testLabels = labelsOf(testSamples, 0, testCount);
    const DistributedMatrix trainOnes = onesRow(trainCount);
    const DistributedMatrix testOnes = onesRow(testCount);

    // Rank 0 opens mlp.csv before the first epoch, so that a file it cannot write stops the run
    // at once.
    std::ofstream csv;
    int ok = 1;
    if (rank == 0) {
        csv.open("mlp.csv", std::ios::out | std::ios::trunc);
        csv << "epoch,loss,train_accuracy,test_accuracy,seconds\n";
        ok = csv.good() ? 1 : 0;
        if (ok == 0) {
            std::cerr << "mlp_digits: cannot write mlp.csv in the working directory\n";
        }
        std::cout << "digits: " << trainCount << " training and " << testCount
                  << " test samples; network 64-" << options.hidden << "-10, batch "
                  << options.batch << ", rate " << options.rate << ", " << size
                  << (size == 1 ? " process" : " processes") << ", sum order "
                  << (options.order == SumOrder::Ascending ? "ascending" : "partials") << std::endl;
    }
    MPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (ok == 0) {
        return 1;
    }

    std::mt19937_64 shuffler(kSeed + 1);
    std::vector<int> order = trainSamples;
    Gradients gradients;
    double testAccuracy = 0.0;
    const double started = MPI_Wtime();
    for (int epoch = 1; epoch <= options.epochs; ++epoch) {
        // The same shuffle on every process (Fisher-Yates from the fixed engine).
        for (int j = trainCount - 1; j > 0; --j) {
            std::swap(order[j], order[shuffler() % static_cast<std::uint64_t>(j + 1)]);
        }
        for (int first = 0; first < trainCount; first += options.batch) {
            const int cols = std::min(options.batch, trainCount - first);
            const DistributedMatrix x = makeBatch(digits, order, first, cols);
            const DistributedMatrix ones = onesRow(cols);
            backward(network, x, labelsOf(order, first, cols), ones, options.order, gradients);
            // The step follows the mean gradient over the batch.
            const double step = options.rate / cols;
            network.hidden.weights->sub_mul(step, gradients.hiddenWeights);
            network.hidden.bias->sub_mul(step, gradients.hiddenBias);
            network.output.weights->sub_mul(step, gradients.outputWeights);
            network.output.bias->sub_mul(step, gradients.outputBias);
        }

        const Score trainScore =
            score(forward(network, trainSet, trainOnes).probabilities, trainLabels);
        const Score testScore =
            score(forward(network, testSet, testOnes).probabilities, testLabels);
        const double loss = trainScore.loss / trainCount;
        const double trainAccuracy = static_cast<double>(trainScore.correct) / trainCount;
        testAccuracy = static_cast<double>(testScore.correct) / testCount;
        const double seconds = MPI_Wtime() - started;
        if (rank == 0) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "epoch %d: loss %.4f, train accuracy %.3f, test accuracy %.3f, %.2f s",
                          epoch, loss, trainAccuracy, testAccuracy, seconds);
            std::cout << line << std::endl;
            std::snprintf(line, sizeof line, "%d,%.6f,%.6f,%.6f,%.3f\n", epoch, loss, trainAccuracy,
                          testAccuracy, seconds);
            csv << line << std::flush;
            ok = csv.good() ? 1 : 0;
            if (ok == 0) {
                std::cerr << "mlp_digits: writing mlp.csv failed\n";
            }
        }
        MPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
        if (ok == 0) {
            return 1;
        }
    }
    if (rank == 0) {
        char line[80];
        std::snprintf(line, sizeof line, "test accuracy %.3f, weights %016llx", testAccuracy,
                      static_cast<unsigned long long>(weightsHash(network)));
        std::cout << line << std::endl;
    }
    return 0;
}

int run(int argc, char** argv, int rank, int size) {
    Options options;
    try {
        for (int a = 1; a < argc; ++a) {
            if (std::strcmp(argv[a], "-h") == 0 || std::strcmp(argv[a], "--help") == 0) {
                if (rank == 0) {
                    std::cout << kUsage;
                }
                return 0;
            }
        }
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        // Every process parses the same arguments, so all of them stop here together.
        if (rank == 0) {
            std::cerr << "mlp_digits: " << e.what() << "\n" << kUsage;
        }
        return 2;
    }
    Digits digits;
    if (!loadDigits(options.data, rank, digits)) {
        return 1;
    }
    const int status = options.gradientCheck ? gradientCheck(options, digits, rank)
                                             : train(options, digits, rank, size);
    clear_nodes();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int status = 0;
    try {
        status = run(argc, argv, rank, size);
    } catch (const std::exception& e) {
        // An error past the checks is unexpected and may have left other processes inside a
        // collective: end the whole job.
        std::cerr << "mlp_digits: rank " << rank << ": " << e.what() << std::endl;
        clear_nodes();
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Finalize();
    return status;
}
