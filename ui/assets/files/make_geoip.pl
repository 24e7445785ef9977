#!/usr/bin/perl
# Writes geoip-cn-private.mmdb, the GeoIP database shipped with the UI:
#   perl make_geoip.pl geoip-cn-private.mmdb
# It holds only the reserved private and local networks, under the country
# code "PRIVATE"; it names no public network. A deployment that wants
# country-based splitting replaces the file with a licensed country database
# of the same format before building.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (country => "map", iso_code => "utf8_string");
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6, record_size => 24, database_type => "GeoIP2-Country",
  languages => ["en"], description => {en => "Private and local networks"},
  remove_reserved_networks => 0, map_key_type_callback => sub { $types{$_[0]} });
for my $network (qw(0.0.0.0/8 10.0.0.0/8 100.64.0.0/10 127.0.0.0/8 169.254.0.0/16
                    172.16.0.0/12 192.168.0.0/16 ::1/128 fc00::/7 fe80::/10)) {
  $tree->insert_network($network, {country => {iso_code => "PRIVATE"}});
}
open my $out, ">:raw", $ARGV[0] or die "cannot write $ARGV[0]: $!";
$tree->write_tree($out);
close $out or die;
