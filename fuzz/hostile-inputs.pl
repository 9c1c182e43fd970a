#!/usr/bin/perl
# Writes the fuzzers' hostile-size inputs into DIR/NAME/, one folder per harness.
# Usage: perl fuzz/hostile-inputs.pl DIR
use strict;
use warnings;

my $dir = shift or die "usage: $0 DIR\n";
mkdir $dir unless -d $dir;

# put('HARNESS/FILE', BYTES)
sub put {
  my ($name, $bytes) = @_;
  my ($harness) = split m{/}, $name;
  mkdir "$dir/$harness" or die "$dir/$harness: $!\n" unless -d "$dir/$harness";
  open(my $file, '>:raw', "$dir/$name") or die "$dir/$name: $!\n";
  print $file $bytes;
  close $file or die "$dir/$name: $!\n";
}

my $mib = 1024 * 1024;
my $xml = qq(<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n);

# Plans are read up to 1 MiB; the arguments up to the harness's 4 KiB.
put('plan/deep', '[' x $mib);
put('plan/long-member', '{"dmgPath":"' . ('a' x ($mib - 20)) . '"}');
put('plan/many-members', '{' . ('"k":"v",' x ($mib / 8 - 1)) . '"z":0}');
# Feeds are read up to 4 MiB: many releases, each refused or kept.
my $release = '{"bundleIdentifier":"i","version":"1","build":"1","teamIdentifier":"T",'
  . '"sha256":"' . ('a' x 64) . '","image":"a.dmg","size":1}';
put('feed/many-releases', '{"releases":[' . join(',', ($release) x (4 * $mib / length($release) - 1)) . ']}');
put('feed/deep', '{"releases":' . ('[' x (4 * $mib - 20)));
put('arguments/many-options', join("\0", ('--plan') x 585));

# Property lists: the parser takes up to 8 MiB, the harness 4 MiB.
put('plist/deep.xml', $xml . ('<array>' x 500000));
put('plist/many-values.xml',
    $xml . '<array>' . ('<dict><key>k</key><string>v</string></dict>' x 40000) . '</array></plist>');
put('plist/long-string.xml', $xml . '<string>' . ('a' x (4 * $mib - 100)) . '</string></plist>');
put('plist/many-references.xml', $xml . '<string>' . ('&amp;' x 800000) . '</string></plist>');
# One array of 1.9 million references to one string: far more values than the reader allows.
my $count = 1900000;
my $array = pack('CCN', 0xAF, 0x12, $count) . (pack('n', 1) x $count);
my $objects = 'bplist00' . $array . pack('CA', 0x51, 'x');
my $table = pack('NN', 8, 8 + length($array));
put('plist/huge-array.bplist',
    $objects . $table . ("\0" x 6) . pack('CC', 4, 2) . pack('Q>Q>Q>', 2, 0, length($objects)));
# One UTF-16 string of 2 million units.
my $units = 2000000;
my $text = 'bplist00' . pack('CCN', 0x6F, 0x12, $units) . (pack('n', 0x20AC) x $units);
put('plist/long-utf16.bplist',
    $text . pack('N', 8) . ("\0" x 6) . pack('CC', 4, 1) . pack('Q>Q>Q>', 1, 0, length($text)));

# A report of 1 MiB naming 17,000 volumes.
my $entity = '<dict><key>mount-point</key><string>/tmp/v</string></dict>';
put('attach_report/many-entities', "\0\0" . $xml . '<dict><key>system-entities</key><array>'
    . ($entity x 17000) . '</array></dict></plist>');

# Manifests of about 1 MiB: many records, and one path far past the limit.
my $manifest = "tamblor-seal 2\nidentifier com.tamblor.app\n";
put('manifest/many-items', $manifest . join('', map { sprintf("d a%07d\n", $_) } 0 .. 90000));
put('manifest/long-path', $manifest . 'd ' . ('%41' x 300000) . "\n");

# A signature of about 1 MiB: one DER sequence of long octet strings.
put('cms/long-sequence', pack('CCN', 0x30, 0x84, $mib - 6) . ("\x04\x82\xff\xfb" . ("\0" x 65531)) x 15);
