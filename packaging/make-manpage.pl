#!/usr/bin/perl
# make-manpage.pl MORVELL TEMPLATE OUTPUT MODULEDIR DATADIR: morvell(1) from the template, with
# the installed folders named, its COMMANDS section made from what the built command prints
# for --help and for help COMMAND, so the page cannot drift from the program.
use strict;
use warnings;

my ($morvell, $template, $output, $moduledir, $datadir) = @ARGV;
die "usage: make-manpage.pl MORVELL TEMPLATE OUTPUT MODULEDIR DATADIR\n" unless defined $datadir;

sub run {
    my @cmd = @_;
    open(my $fh, '-|', @cmd) or die "make-manpage.pl: cannot run @cmd: $!\n";
    local $/;
    my $text = <$fh>;
    close($fh) or die "make-manpage.pl: @cmd failed\n";
    utf8::decode($text);
    return $text;
}

# Text for roff: backslashes, dashes, a leading dot or quote, and anything past ASCII (groff
# reads its input as Latin-1 unless told otherwise).
sub roff {
    my ($s) = @_;
    $s =~ s/\\/\\e/g;
    $s =~ s/-/\\-/g;
    $s =~ s/^([.'])/\\&$1/;
    $s =~ s/([^\x00-\x7f])/sprintf('\\[u%04X]', ord($1))/ge;
    return $s;
}

my $usage = run($morvell, '--help');
my (@entries, $current);
for my $line (split /\n/, $usage) {
    next if $line =~ /^usage:/;
    if ($line =~ /^  (\S.*)$/) {
        my ($synopsis, $summary) = split /\s{2,}/, $1, 2;
        $current = { synopsis => $synopsis, summary => [] };
        push @{ $current->{summary} }, $summary if defined $summary;
        push @entries, $current;
    } elsif ($line =~ /^\s+(\S.*)$/ && $current) {
        push @{ $current->{summary} }, $1;
    }
}
die "make-manpage.pl: $morvell --help lists no command\n" unless @entries;

# One command's help as roff: its usage lines, its prose filled, its options as a list and
# its example as it is typed.
sub detail_roff {
    my ($text) = @_;
    my (@usage, @prose, @options, @examples);
    my $last = '';
    for my $line (split /\n/, $text) {
        if ($line =~ /^usage: (.*)$/) {
            push @usage, $1;
            $last = 'usage';
        } elsif ($line =~ /^ {3,}(\S.*)$/ && $last eq 'usage') {
            $usage[-1] .= " $1";
        } elsif ($line =~ /^ {3,}(\S.*)$/ && $last eq 'option') {
            $options[-1][1] .= " $1";
        } elsif ($line =~ /^  example: (.*)$/) {
            push @examples, $1;
            $last = 'example';
        } elsif ($line =~ /^  (-\S+(?: [A-Z][A-Z0-9|.]*)?(?:, -\S+)*)(?: {2,}|(?<=[A-Z]) )(\S.*)$/) {
            push @options, [$1, $2];
            $last = 'option';
        } elsif ($line =~ /^\s+(\S.*)$/) {
            push @prose, $1;
            $last = 'prose';
        }
    }
    my $out = '';
    $out .= ".nf\n" . join('', map { ".B \"" . quoted($_) . "\"\n" } @usage) . ".fi\n" if @usage;
    $out .= ".PP\n" . join('', map { roff($_) . "\n" } @prose) if @prose;
    $out .= join('', map { ".TP\n.B \"" . quoted($_->[0]) . "\"\n" . roff($_->[1]) . "\n" } @options);
    if (@examples) {
        $out .= ".PP\nExample:\n.RS 4\n.nf\n" . join('', map { roff($_) . "\n" } @examples) .
                ".fi\n.RE\n";
    }
    return $out;
}

# Text for a quoted macro argument: a double quote is written as \(dq.
sub quoted { return roff($_[0]) =~ s/"/\\(dq/gr; }

my $commands = '';
for my $e (@entries) {
    # The command's words are the leading lower-case ones: "store import", "browser demo".
    my @words;
    for my $w (split ' ', $e->{synopsis}) {
        last unless $w =~ /^[a-z][a-z-]*$/;
        push @words, $w;
    }
    die "make-manpage.pl: no command name in \"$e->{synopsis}\"\n" unless @words;
    $commands .= ".SS \"" . quoted($e->{synopsis}) . "\"\n";
    $commands .= detail_roff(run($morvell, 'help', @words));
}

my $version = run($morvell, '--version');
$version =~ s/^morvell\s+//;
$version =~ s/\s+$//;
my $epoch = $ENV{SOURCE_DATE_EPOCH} // time;
my @t = gmtime($epoch);
my $date = sprintf('%04d-%02d-%02d', $t[5] + 1900, $t[4] + 1, $t[3]);

open(my $in, '<', $template) or die "make-manpage.pl: $template: $!\n";
my $page = do { local $/; <$in> };
close($in);
chomp $commands;
$page =~ s/\@COMMANDS\@/$commands/;
$page =~ s/\@VERSION\@/$version/g;
$page =~ s/\@DATE\@/$date/g;
$page =~ s/\@MODULEDIR\@/roff($moduledir)/ge;
$page =~ s/\@DATADIR\@/roff($datadir)/ge;
open(my $out, '>', "$output.tmp") or die "make-manpage.pl: $output: $!\n";
print $out $page;
close($out) or die "make-manpage.pl: $output: $!\n";
rename("$output.tmp", $output) or die "make-manpage.pl: $output: $!\n";
