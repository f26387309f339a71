"""What the checks of the Gram examples share: their data and numpy's ascending-order Gram matrix."""
import numpy as np


def data_matrix(seed, rows, cols):
    """Elements that use every bit of their fractions over a wide range of exponents, either sign."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(1.0, 2.0, (rows, cols)) * np.exp2(rng.integers(-20, 20, (rows, cols)))
    x[rng.random((rows, cols)) < 0.5] *= -1.0
    return x


def ascending_gram(x):
    """X @ X.T with each element +0.0 plus the rounded products added in ascending column order."""
    gram = np.zeros((x.shape[0], x.shape[0]))
    for k in range(x.shape[1]):
        # The outer product rounds each product; the addition rounds once more, never fused.
        gram = gram + np.outer(x[:, k], x[:, k])
    return gram
