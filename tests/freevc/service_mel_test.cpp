/*
 * Checks the preparation of audio for the speaker encoder: silence trimming, loudness raising,
 * 40-band mel filterbanks and the spectrograms multiplied by them. Expected filterbank weights are
 * worked out from closed formulas in double precision, and two spectrogram frames are recomputed
 * with a direct FFT, so the code is compared with independent arithmetic instead of stored output.
 * The numbers rest on 16 kHz audio, a 400-sample window and a hop of 160, which gives 201 bins
 * spaced 40 Hz apart.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "freevc/mel_frames.h"
#include "service_support.h"
#include "support/test_support.h"

namespace timbre::freevc {
namespace {

// RMS level in dB relative to 1.0, so an RMS of 0.1 gives -20. The squares are averaged in double
// to keep rounding well under the 1e-3 dB tolerances. An all-zero signal would give minus
// infinity, so callers need a signal with energy.
double rms_db(const torch::Tensor& signal) {
    return 20.0 * std::log10(std::sqrt(signal.to(torch::kDouble).pow(2).mean().item<double>()));
}

TEST(FreeVCTrim, SilenceAroundAToneIsCut) {
    std::vector<float> samples(8000, 0.0f);
    const std::vector<float> speech = test::tone(1.0, -12.0);
    samples.insert(samples.end(), speech.begin(), speech.end());
    samples.insert(samples.end(), 8000, 0.0f);
    // 32000 samples go in, and roughly the middle 16000 should come out.
    const torch::Tensor trimmed = trim_silence(test::as_tensor(samples));
    // The sine's first and last samples above a tenth of its peak lie a few samples inside.
    EXPECT_NEAR(trimmed.size(0), 16000, 20);
    const float peak = trimmed.abs().max().item<float>();
    EXPECT_GT(std::fabs(trimmed[0].item<float>()), 0.1f * peak);
    EXPECT_GT(std::fabs(trimmed[-1].item<float>()), 0.1f * peak);
}

TEST(FreeVCTrim, CutsExactlyAtTheTenthOfThePeak) {
    // Peak 1.0: 0.1 itself does not exceed the threshold, 0.11 does.
    const torch::Tensor signal = torch::tensor({0.05f, 0.1f, 0.11f, 0.0f, 1.0f, -0.2f, 0.1f, 0.0f});
    const torch::Tensor trimmed = trim_silence(signal);
    // Elements 2 to 5 survive. The 0.0 among them stays because only the ends are cut, and -0.2
    // counts by its magnitude.
    EXPECT_TRUE(timbre::test::tensors_identical(trimmed, torch::tensor({0.11f, 0.0f, 1.0f, -0.2f})));
}

TEST(FreeVCTrim, QuietOrSingleSampleSignalsStayWhole) {
    const torch::Tensor zeros = torch::zeros({1000});
    // With a peak of 0 no sample exceeds a tenth of it, yet the result must be the whole signal
    // and not an empty tensor.
    EXPECT_TRUE(timbre::test::tensors_identical(trim_silence(zeros), zeros));
    const torch::Tensor whisper = torch::full({10}, 5e-11f);
    EXPECT_TRUE(timbre::test::tensors_identical(trim_silence(whisper), whisper));
    const torch::Tensor one = torch::tensor({0.5f});
    EXPECT_TRUE(timbre::test::tensors_identical(trim_silence(one), one));
}

TEST(FreeVCLoudness, QuietTargetIsRaisedToMinus30Db) {
    const torch::Tensor quiet = test::as_tensor(test::tone(1.0, -40.0));
    const torch::Tensor raised = raise_loudness(quiet);
    EXPECT_NEAR(rms_db(raised), -30.0, 1e-3);
    // The gain is checked apart from the final level: 10 dB is an amplitude factor of about 3.16.
    // Together the two checks also confirm that the input really was at -40 dB.
    EXPECT_NEAR(rms_db(raised) - rms_db(quiet), 10.0, 1e-3);
}

TEST(FreeVCLoudness, LoudTargetAndSilenceAreLeftAlone) {
    const torch::Tensor loud = test::as_tensor(test::tone(1.0, -20.0));
    // -20 dB is already above the -30 dB target. The stage only raises, so the samples must come
    // back bit for bit.
    EXPECT_TRUE(timbre::test::tensors_identical(raise_loudness(loud), loud));
    const torch::Tensor zeros = torch::zeros({1600});
    EXPECT_TRUE(timbre::test::tensors_identical(raise_loudness(zeros), zeros));
    // An RMS of 1e-9 is -180 dB. Lifting it to -30 dB would amplify what is practically silence by
    // 150 dB, so it has to pass unchanged.
    const torch::Tensor near_silent = torch::full({1600}, 1e-9f);
    EXPECT_TRUE(timbre::test::tensors_identical(raise_loudness(near_silent), near_silent));
}

// The HTK filterbank's formula evaluated independently, in double precision.
double expected_htk_weight(int band, int bin) {
    // Edge j in Hz, from 42 points evenly spaced in mel. Edge 0 is 0 Hz and edge 41 is 8000 Hz;
    // band b uses edges b, b + 1 and b + 2, so neighbouring triangles overlap.
    auto edge = [](int j) { return 700.0 * (std::pow(10.0, (j * 2840.0232 / 41.0) / 2595.0) - 1.0); };
    const double left = edge(band), centre = edge(band + 1), right = edge(band + 2);
    const double frequency = bin * 40.0;
    double weight = 0.0;
    // The centre belongs to the rising side only, which keeps the two branches disjoint.
    // Frequencies outside the band leave the weight at 0.
    if (left <= frequency && frequency <= centre) {
        weight = (frequency - left) / (centre - left + 1e-7);
    } else if (centre < frequency && frequency <= right) {
        weight = (right - frequency) / (right - centre + 1e-7);
    }
    // Height 2 / (right - left) gives the triangle unit area. For band 5, about 124.5 Hz wide, the
    // factor is roughly 0.016.
    return weight * 2.0 / (right - left);
}

TEST(FreeVCMelFilterbank, HtkRowsFollowTheTriangleFormula) {
    const torch::Tensor bank = test::speaker_filterbank(MelScale::htk);
    ASSERT_EQ(bank.sizes(), (std::vector<int64_t>{40, 201}));
    EXPECT_EQ(bank.scalar_type(), torch::kFloat);
    const auto weights = bank.accessor<float, 2>();
    for (int band = 0; band < 40; ++band) {
        for (int bin = 0; bin < 201; ++bin) {
            const double expected = expected_htk_weight(band, bin);
            // The absolute part of the tolerance carries the bins whose expected weight is zero or
            // tiny, where a relative bound alone would demand equality.
            EXPECT_NEAR(weights[band][bin], expected, 1e-6 + 1e-4 * std::fabs(expected))
                << "band " << band << " bin " << bin;
        }
    }
    // Band 5 spans 251.8 to 376.3 Hz: only bins 7, 8 and 9 (280, 320, 360 Hz) fall inside.
    for (int bin = 0; bin < 201; ++bin) {
        if (bin >= 7 && bin <= 9) {
            EXPECT_GT(weights[5][bin], 0.0f) << bin;
        } else {
            EXPECT_EQ(weights[5][bin], 0.0f) << bin;
        }
    }
    // Band 0 starts at 0 Hz, band 39 ends at 8000 Hz: the last bin is the band's end.
    EXPECT_EQ(weights[0][0], 0.0f);
    EXPECT_GT(weights[0][1], 0.0f);
    // The upper edge comes out of a power function, so rounding may leave a tiny remainder at 8000
    // Hz; hence a tolerance and not equality.
    EXPECT_NEAR(weights[39][200], 0.0f, 1e-6);
}

// librosa's default filterbank (Slaney scale, Slaney area normalisation)
// from its formula, in double precision: mel = f / (200/3) below 1 kHz, else
// 15 + 27 ln(f / 1000) / ln(6.4); 42 edges evenly spaced in mel up to 8 kHz.
double expected_slaney_weight(int band, int bin) {
    const double log_step = std::log(6.4) / 27.0;
    const double top_mel = 15.0 + std::log(8.0) / log_step;
    auto edge = [&](int j) {
        const double mel = j * top_mel / 41.0;
        // Both branches give 1000 Hz at mel 15, so the scale has no jump there. Edge 2 lies at
        // about 2.207 mel, which the linear branch turns into 147.1 Hz.
        return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp(log_step * (mel - 15.0));
    };
    const double left = edge(band), centre = edge(band + 1), right = edge(band + 2);
    const double frequency = bin * 40.0;
    // The lower of the rising and falling lines is the triangle, and clipping at 0 removes both
    // lines' negative parts outside the band.
    const double triangle =
        std::max(0.0, std::min((frequency - left) / (centre - left), (right - frequency) / (right - centre)));
    return triangle * 2.0 / (right - left);
}

TEST(FreeVCMelFilterbank, SlaneyRowsFollowLibrosasFormula) {
    const torch::Tensor bank = test::speaker_filterbank(MelScale::slaney);
    ASSERT_EQ(bank.sizes(), (std::vector<int64_t>{40, 201}));
    EXPECT_EQ(bank.scalar_type(), torch::kFloat);
    const auto weights = bank.accessor<float, 2>();
    for (int band = 0; band < 40; ++band) {
        double area = 0.0;
        for (int bin = 0; bin < 201; ++bin) {
            const double expected = expected_slaney_weight(band, bin);
            EXPECT_NEAR(weights[band][bin], expected, 1e-9 + 1e-6 * std::fabs(expected))
                << "band " << band << " bin " << bin;
            area += weights[band][bin] * 40.0;
        }
        // Each triangle has unit area in Hz; 40 Hz bins sample the narrow ones coarsely.
        EXPECT_NEAR(area, 1.0, 0.04) << "band " << band;
    }
    // Band 0 spans 0 to 147.1 Hz, its peak at 73.6 Hz: bins 1 to 3 only.
    for (int bin = 0; bin < 201; ++bin) {
        EXPECT_EQ(weights[0][bin] > 0.0f, bin >= 1 && bin <= 3) << bin;
    }
    EXPECT_GT(timbre::test::relative_l2(bank, test::speaker_filterbank(MelScale::htk)), 0.1);
}

TEST(FreeVCMelSpectrogram, FrameCountFollowsTheHop) {
    for (const int64_t samples : {1, 159, 160, 400, 16000, 25440, 25600}) {
        // The division is integral: 159 samples give 1 frame, 160 give 2, and 25440 give 160. Even
        // a single sample yields a frame.
        const torch::Tensor mel = mel_spectrogram(torch::rand({samples}) - 0.5, test::speaker_filterbank());
        EXPECT_EQ(mel.sizes(), (std::vector<int64_t>{1, 40, 1 + samples / 160})) << samples;
    }
}

TEST(FreeVCMelSpectrogram, IsTheFilterbankTimesTheHannPower) {
    torch::manual_seed(3);
    const torch::Tensor signal = torch::rand({4000}) - 0.5;
    const torch::Tensor power = power_spectrogram(signal);
    ASSERT_EQ(power.sizes(), (std::vector<int64_t>{1, 201, 26}));
    // Frame 10 is centred on sample 1600: window samples 1400 to 1799.
    const torch::Tensor frame = signal.slice(0, 1400, 1800).to(torch::kDouble);
    // torch's Hann window is periodic by default; a symmetric one would differ slightly at nearly
    // every sample and miss the 1e-5 bound.
    const torch::Tensor window = torch::hann_window(400, torch::kDouble);
    const torch::Tensor spectrum = torch::fft::rfft(frame * window);
    const torch::Tensor expected = spectrum.abs().pow(2);
    EXPECT_LT(timbre::test::relative_l2(power.select(2, 10).squeeze(0).to(torch::kDouble), expected), 1e-5);
    // The first frame sees 200 zeros of padding on its left.
    const torch::Tensor padded = torch::cat({torch::zeros({200}, torch::kDouble), signal.slice(0, 0, 200).to(torch::kDouble)});
    EXPECT_LT(timbre::test::relative_l2(power.select(2, 0).squeeze(0).to(torch::kDouble),
                                        torch::fft::rfft(padded * window).abs().pow(2)),
              1e-5);

    for (const MelScale scale : {MelScale::slaney, MelScale::htk}) {
        const torch::Tensor bank = test::speaker_filterbank(scale);
        // A [40,201] bank times [1,201,26] power gives [1,40,26]. The mel output is plain power,
        // with no logarithm applied.
        EXPECT_LT(timbre::test::relative_l2(mel_spectrogram(signal, bank), torch::matmul(bank, power)), 1e-6);
    }
}

TEST(FreeVCMelSpectrogram, SilenceGivesZeros) {
    const torch::Tensor mel = mel_spectrogram(torch::zeros({3200}), test::speaker_filterbank());
    // Exact zero also shows that no floor value is added to the energies.
    EXPECT_EQ(mel.abs().max().item<float>(), 0.0f);
}

} // namespace
} // namespace timbre::freevc
