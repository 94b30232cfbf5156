"""A literal scalar model of the library in plain Python floats (IEEE
doubles, each operation rounded by itself), for comparing bits.

Matrices are lists of rows: emis[t][j], pi[i][j], init[j].
"""
import math


def _prediction(pi, row, j):
    s = 0.0
    for i in range(len(row)):
        s = s + pi[i][j] * row[i]
    return s


def forward(emis, init, pi):
    k = len(init)
    z = 0.0
    for i in range(k):
        z = z + init[i] * emis[0][i]
    f = [[(init[i] * emis[0][i]) / z for i in range(k)]]
    for t in range(1, len(emis)):
        prev = f[t - 1]
        z = 0.0
        for j in range(k):
            z = z + _prediction(pi, prev, j) * emis[t][j]
        f.append([(_prediction(pi, prev, j) * emis[t][j]) / z for j in range(k)])
    return f


def backward(f, pi):
    """(tau, g) with row 0 of g set to 0.0 (n >= 2) or left 0.0 (n = 1)."""
    n, k = len(f), len(f[0])
    g = [[0.0] * k for _ in range(n)]
    for t in range(n - 1):
        g[t + 1] = [_prediction(pi, f[t], j) for j in range(k)]
    tau = [None] * n
    tau[n - 1] = list(f[n - 1])
    for t in range(n - 2, -1, -1):
        row = []
        for j in range(k):
            s = 0.0
            for i in range(k):
                num = pi[j][i] * tau[t + 1][i]
                den = g[t + 1][i]
                s = s + (0.0 if num == 0.0 and den == 0.0 else num / den)
            row.append(s * f[t][j])
        tau[t] = row
    return tau, g


def loglik(emis, predicted, log=math.log):
    """The running total of log(normaliser), ``log`` the logarithm to use."""
    total = 0.0
    for t in range(len(emis)):
        z = 0.0
        for j in range(len(emis[t])):
            z = z + predicted[t][j] * emis[t][j]
        total = total + log(z)
    return total
