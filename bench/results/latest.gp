set terminal pngcairo noenhanced size 1400,1980 font 'sans,10'
set output 'latest.png'
set multiplot layout 6,2 title 'vekIPC beside the alternatives: median of 7 runs, bars from min to max'
set xrange [0:*]
set offsets 0,0,0.5,0.5
set ytics nomirror
set grid xtics
unset key
set title 'Round trip, 64 B request and response'
set xlabel 'us'
plot 'latest.dat' index 0 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 0 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'Round trip, 64 B, both processes pinned to 2 CPUs'
set xlabel 'us'
plot 'latest.dat' index 1 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 1 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'Round trip, 64 B, both processes pinned to 1 CPU'
set xlabel 'us'
plot 'latest.dat' index 2 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 2 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'Round trip against a server in ChannelWaitForAny over 64 channels ÷ in ChannelWaitForEvent on one'
set xlabel '×'
plot 'latest.dat' index 3 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 3 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'The same ratio, both processes pinned to 2 CPUs'
set xlabel '×'
plot 'latest.dat' index 4 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 4 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'One way, 64 B messages'
set xlabel 'M msg/s'
plot 'latest.dat' index 5 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 5 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'One way, 4 KB messages'
set xlabel 'M msg/s'
plot 'latest.dat' index 6 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 6 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'One way, 64 KB messages'
set xlabel 'M msg/s'
plot 'latest.dat' index 7 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 7 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'Fan-in, 8 sender processes to one receiver, 64 B'
set xlabel 'M msg/s'
plot 'latest.dat' index 8 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 8 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'One way, 64 B, into a crowded peer table'
set xlabel 'M msg/s'
plot 'latest.dat' index 9 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 9 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'One way, 64 B, while another writer is stopped in a target''s mutex'
set xlabel 'M msg/s'
plot 'latest.dat' index 10 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 10 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
set title 'Idle endpoint, 4 channels, 2 host threads waiting, 30 s (3 s with --quick)'
set xlabel '% of one CPU'
plot 'latest.dat' index 11 using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, '' index 11 using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle
unset multiplot
