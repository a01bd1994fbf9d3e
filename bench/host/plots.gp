# Plots of host_bench's data files; run with -e "dir='<directory>'".
set terminal pngcairo size 900,540 noenhanced font ",11"
set grid ytics
set key top left

set output dir."/host_bench_throughput.png"
set title "Echo throughput by keep-alive clients"
set xlabel "clients"
set ylabel "requests per second"
set logscale x 2
set xrange [0.8:320]
set xtics ("1" 1, "8" 8, "64" 64, "256" 256)
plot dir."/host_bench_throughput.dat" index 0 using 1:2 with linespoints lw 2 title "host, 64 B", \
     "" index 0 using 1:3 with linespoints lw 2 title "Beast direct, 64 B", \
     "" index 0 using 1:4 with linespoints lw 2 title "cpp-httplib direct, 64 B", \
     "" index 0 using 1:5 with linespoints lw 2 title "Beast + the host's hand-offs only, 64 B", \
     "" index 0 using 1:($6 > 0 ? $6 : 1/0) with linespoints lw 2 title "sample/echo out of process, 64 B", \
     "" index 0 using 1:($7 > 0 ? $7 : 1/0) with linespoints lw 2 title "nginx -> Unix socket echo, 64 B", \
     "" index 1 using 1:2 with linespoints dt 2 lw 2 title "host, 64 KiB", \
     "" index 1 using 1:3 with linespoints dt 2 lw 2 title "Beast direct, 64 KiB", \
     "" index 1 using 1:4 with linespoints dt 2 lw 2 title "cpp-httplib direct, 64 KiB", \
     "" index 1 using 1:5 with linespoints dt 2 lw 2 title "Beast + the host's hand-offs only, 64 KiB", \
     "" index 1 using 1:($6 > 0 ? $6 : 1/0) with linespoints dt 2 lw 2 title "sample/echo out of process, 64 KiB", \
     "" index 1 using 1:($7 > 0 ? $7 : 1/0) with linespoints dt 2 lw 2 title "nginx -> Unix socket echo, 64 KiB"

unset logscale x
set autoscale x
set xtics auto
set output dir."/host_bench_latency.png"
set title "Echo latency by body size, 8 keep-alive clients"
set xlabel "body size"
set ylabel "microseconds"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
plot dir."/host_bench_latency.dat" using 2:xtic(1) title "host p50", \
     "" using 3 title "Beast p50", \
     "" using 4 title "cpp-httplib p50", \
     "" using 5 title "hand-offs only p50", \
     "" using 6 title "host p99", \
     "" using 7 title "Beast p99", \
     "" using 8 title "cpp-httplib p99", \
     "" using 9 title "hand-offs only p99"
