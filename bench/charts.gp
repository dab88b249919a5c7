# Charts of docs/benchmarks.md. Called by bench/run.sh with datadir and outdir.
set terminal pngcairo size 1400,700 font "sans,10"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set logscale y
# The legend sits above the plot, never over a bar.
set key tmargin center horizontal noenhanced
set xtics rotate by -30 scale 0 noenhanced
set bmargin 17
set rmargin 14
set datafile separator "\t"

set output outdir."/bench-throughput.png"
set title "Delivered records/s per consumer, 1492-byte records, lossless (median of the runs)"
set ylabel "records/s (log)"
plot for [c=2:*] datadir."/throughput.dat" using c:xtic(1) title columnheader(c)." consumer(s)"

set output outdir."/bench-latency.png"
set title "Paced one-way latency, 1 consumer (median of the runs)"
set ylabel "microseconds (log)"
plot for [c=2:*] datadir."/latency.dat" using c:xtic(1) title columnheader(c)
